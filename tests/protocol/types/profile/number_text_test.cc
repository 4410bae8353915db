// The text of numeric bound parameters: shortest round trip, plain notation
// for powers of ten -4 to 5, else d[.ddd]e±XX.
#include "protocol/types/profile/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace halvoren::profile {
namespace {

std::string Text(double v) {
  char buf[kNumberTextCapacity];
  return std::string(buf, FormatNumberText(v, buf));
}

TEST(NumberTextTest, Table) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {42, "42"},
      {1.5, "1.5"},
      {0.0001, "0.0001"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e-5, "1e-05"},
      {12345678901, "1.2345678901e+10"},
      {-3, "-3"},
      {0, "0"},
      {-0.0, "0"},
      {-0.5, "-0.5"},
      {123456.7, "123456.7"},
      {999999, "999999"},
      {0.00012, "0.00012"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-1.2345678901234568e-300, "-1.2345678901234568e-300"},
      {-0.00012345678901234567, "-0.00012345678901234567"},
      {9007199254740993.0, "9.007199254740992e+15"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.value), c.text) << c.text;
}

// Every text reads back as the number it was made from.
TEST(NumberTextTest, ReadsBackExactly) {
  double v = 1.0e-7;
  for (int i = 0; i < 400; ++i) {
    v *= -1.37;
    const std::string text = Text(v);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v) << text;
    ASSERT_LE(text.size(), kNumberTextCapacity);
  }
}

}  // namespace
}  // namespace halvoren::profile
