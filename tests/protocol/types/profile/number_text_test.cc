// The text of numeric bound parameters: shortest round trip, plain notation
// for powers of ten -4 to 5, else d[.ddd]e±XX.
#include "protocol/types/profile/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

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
      // Integers below 2^53 take their own digits; 2^53 and beyond the
      // conversion's.
      {1718000000, "1.718e+09"},
      {-1717990000, "-1.71799e+09"},
      {4211, "4211"},
      {-100000, "-100000"},
      {1000000, "1e+06"},
      {9007199254740991.0, "9.007199254740991e+15"},
      {-9007199254740991.0, "-9.007199254740991e+15"},
      {9007199254740994.0, "9.007199254740994e+15"},
      {1e22, "1e+22"},
      {1718000000.25, "1.71800000025e+09"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.value), c.text) << c.text;
}

// An integer below 10^6 in magnitude is its own digits, in plain notation.
TEST(NumberTextTest, SmallIntegersAsTheirDigits) {
  std::vector<int64_t> values = {1, -1, 9, 10, 100, 1000, 10000, 100000, 999999, -999999};
  for (int64_t v = -999999; v <= 999999; v += 997) values.push_back(v);
  for (const int64_t v : values) {
    EXPECT_EQ(Text(static_cast<double>(v)), std::to_string(v));
  }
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

// An integer's text has the significant digits of the shortest scientific
// form, whichever way it is made: integers of every length and sign, around
// every power of ten.
TEST(NumberTextTest, IntegersTakeTheShortestDigits) {
  auto significant = [](std::string_view text) {
    std::string digits;
    for (const char c : text.substr(0, text.find('e'))) {
      if (c >= '0' && c <= '9') digits += c;
    }
    const size_t first = digits.find_first_not_of('0');
    digits.erase(0, first);
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
  };
  std::vector<double> values;
  for (double power = 1; power < 1e17; power *= 10) {
    for (const double delta : {-1.0, 0.0, 1.0, 7.0}) values.push_back(power + delta);
  }
  for (double v = 3; v < 1e16; v = v * 7 + 1) values.push_back(v);
  for (const double v : values) {
    for (const double signed_v : {v, -v}) {
      if (signed_v == 0) continue;
      const std::string text = Text(signed_v);
      char sci[64];
      const auto result =
          std::to_chars(sci, sci + sizeof(sci), signed_v, std::chars_format::scientific);
      EXPECT_EQ(significant(text), significant(std::string_view(sci, result.ptr - sci))) << text;
      double back = 0;
      std::from_chars(text.data(), text.data() + text.size(), back);
      EXPECT_EQ(back, signed_v) << text;
    }
  }
}

}  // namespace
}  // namespace halvoren::profile
