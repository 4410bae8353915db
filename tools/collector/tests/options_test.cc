// Tests of the collector's command-line options.
#include "collector/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collector/tests/test_util.h"

namespace halvoren::collector {
namespace {

using testing::Bytes;

// Runs argument lists through ParseOptions and checks either the filled Options or the error text.
// Parse puts a program name in front, since real arguments start at index 1, and does so in its
// own copy of the list. An empty optional means success; otherwise it holds the message.
std::optional<std::string> Parse(std::vector<const char *> args, Options &options) {
  args.insert(args.begin(), "halvoren-collector");
  return ParseOptions(static_cast<int>(args.size()), args.data(), options);
}

TEST(CollectorOptionsTest, ParsesEachOption) {
  Options o;
  // Both ways to pass a value are covered, as the next argument and after an equals sign. The -3
  // must be taken as the value of --assign-id although it begins with a dash.
  ASSERT_EQ(Parse({"--port", "9000", "--host=0.0.0.0", "--port-file", "/tmp/p", "--assign-id", "-3",
                   "--once", "--close-after-session", "--bad-preface", "--session-status=2",
                   "--session-value", "0102", "--count-transactions"},
                  o),
            std::nullopt);
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.host, "0.0.0.0");
  EXPECT_EQ(o.port_file, "/tmp/p");
  EXPECT_EQ(o.answer.assigned_instance_id, std::optional<int16_t>(-3));
  EXPECT_TRUE(o.once);
  EXPECT_TRUE(o.close_after_session);
  EXPECT_TRUE(o.count_transactions);
  EXPECT_EQ(o.preface, PrefaceMode::kBad);
  EXPECT_EQ(o.session_status, 2);
  EXPECT_EQ(o.session_value, std::optional<Bytes>(Bytes{1, 2}));
  // Neither --result nor --refuse was given, so the answer keeps its defaults.
  EXPECT_EQ(o.answer.result, "OK");
  EXPECT_FALSE(o.answer.reason.has_value());
}

TEST(CollectorOptionsTest, RefuseAnswersFailUnlessAResultIsGiven) {
  Options refused;
  ASSERT_EQ(Parse({"--refuse", "no licence"}, refused), std::nullopt);
  EXPECT_EQ(refused.answer.result, "FAIL");
  EXPECT_EQ(refused.answer.reason, std::optional<std::string>("no licence"));

  Options both;
  // The given result equals the default, so comparing values cannot show that it was set; the
  // explicit OK must still win over the FAIL that --refuse brings.
  ASSERT_EQ(Parse({"--result", "OK", "--refuse", "why"}, both), std::nullopt);
  EXPECT_EQ(both.answer.result, "OK");
  EXPECT_EQ(both.answer.reason, std::optional<std::string>("why"));
}

TEST(CollectorOptionsTest, BadArgumentsAreNamed) {
  struct Case {
    std::vector<const char *> args;
    std::string error;
  };
  // 70000 is above the 16-bit port limit of 65535 and 40000 above the int16_t limit of 32767; both
  // must be refused instead of wrapping round.
  const Case cases[] = {
      {{"--port", "abc"}, "bad port: abc"},
      {{"--port", "70000"}, "bad port: 70000"},
      {{"--port"}, "--port needs an argument"},
      {{"--assign-id", "40000"}, "bad instance id: 40000"},
      {{"--session-value", "0g"}, "bad hex: 0g"},
      {{"--once=yes"}, "--once takes no argument"},
      {{"--bogus"}, "unknown option: --bogus"},
  };
  for (const auto &c : cases) {
    Options o;
    EXPECT_EQ(Parse(c.args, o), std::optional<std::string>(c.error)) << c.error;
  }
}

}  // namespace
}  // namespace halvoren::collector
