/*
 * Checks a result type that holds either a value or an error, through two small functions that
 * fail on odd numbers and through results built directly. Errors are made with Fail, whether they
 * are texts, enum values or error codes, and a plain value or Ok gives success. ok() and the
 * conversion to bool must agree.
 */
#include "utils/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

namespace halvoren::utils {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail("odd: " + std::to_string(n));
  return n / 2;
}

Status Even(int n) {
  if (n % 2 != 0) return Fail("odd");
  return Ok;
}

TEST(ResultTest, HoldsTheValueOrTheError) {
  const Result<int> half = Half(8);
  ASSERT_TRUE(half.ok());
  EXPECT_TRUE(static_cast<bool>(half));
  EXPECT_EQ(*half, 4);

  const Result<int> odd = Half(7);
  ASSERT_FALSE(odd.ok());
  EXPECT_FALSE(static_cast<bool>(odd));
  EXPECT_EQ(odd.error(), "odd: 7");
}

TEST(ResultTest, StatusIsSuccessOrTheError) {
  EXPECT_TRUE(Even(2).ok());
  const Status odd = Even(3);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "odd");
}

TEST(ResultTest, TypedErrorsAndMoveOnlyValues) {
  enum class Why { kShort, kLong };
  const Result<int, Why> failed = Fail(Why::kLong);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Why::kLong);

  const Result<void, std::error_code> io = Fail(std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(io.error(), std::errc::broken_pipe);

  Result<std::unique_ptr<int>> owned = std::make_unique<int>(5);
  ASSERT_TRUE(owned.ok());
  // value() on the moved Result hands the unique_ptr out; this type cannot be copied, so the move
  // is needed.
  const std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 5);
}

TEST(ResultTest, AValueOfTheErrorTypeIsAValue) {
  // A Result<std::string> holding a string is a success: only Fail makes an
  // error, so a value can never be mistaken for one.
  const Result<std::string> text = std::string("fine");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "fine");
}

}  // namespace
}  // namespace halvoren::utils
