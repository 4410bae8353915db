// The text exposition format's pieces: family lines, sample lines with their
// labels, the escaping of help texts and label values, exact integers and
// shortest doubles, and the names that the format allows.
#include "utils/prometheus_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace halvoren::utils {
namespace {

// Both calls append to one string, so the second family must follow the first without touching it.
// In a help text the backslash and the line feed are escaped while the quotes stay as they are;
// label values escape quotes too.
TEST(PrometheusTextTest, FamilyLinesNameTheTypeAndEscapeTheHelp) {
  std::string out;
  AppendMetricFamily(out, "a_total", "Plain help.", MetricType::kCounter);
  AppendMetricFamily(out, "b_bytes",
                     R"(back\slash "quoted")"
                     "\nsecond line",
                     MetricType::kGauge);
  EXPECT_EQ(out,
            "# HELP a_total Plain help.\n"
            "# TYPE a_total counter\n"
            "# HELP b_bytes back\\\\slash \"quoted\"\\nsecond line\n"
            "# TYPE b_bytes gauge\n");
}

struct LabelCase {
  std::string value;
  std::string written;
};

class LabelEscapingTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelEscapingTest, EscapesBackslashQuoteAndLineBreakOnly) {
  std::string out;
  // The fixed first label puts a comma and a neighbour next to the value under test.
  const MetricLabel labels[] = {{"first", "x"}, {"second", GetParam().value}};
  AppendMetricSample(out, "m_total", labels, 3u);
  EXPECT_EQ(out, "m_total{first=\"x\",second=\"" + GetParam().written + "\"} 3\n");
}

// The case of backslash, quote and line feed in a row turns three bytes into six. Escaping quotes
// first and backslashes afterwards would double the backslash just added, giving a different text.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelEscapingTest,
    ::testing::Values(LabelCase{"", ""}, LabelCase{"plain_value 1", "plain_value 1"},
                      LabelCase{"a\\b", "a\\\\b"}, LabelCase{"say \"hi\"", "say \\\"hi\\\""},
                      LabelCase{"two\nlines", "two\\nlines"}, LabelCase{"\\\"\n", "\\\\\\\"\\n"},
                      // Other bytes, braces, commas and '=' stand as they are.
                      LabelCase{"{a=b,c}\t\xc3\xa9", "{a=b,c}\t\xc3\xa9"}));

TEST(PrometheusTextTest, SampleWithoutLabelsHasNoBraces) {
  std::string out;
  AppendMetricSample(out, "up", {}, 1u);
  AppendMetricSample(out, "ratio", {}, 0.25);
  EXPECT_EQ(out, "up 1\nratio 0.25\n");
}

struct ValueCase {
  MetricValue value;
  std::string written;
};

class MetricValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(MetricValueTest, WritesIntegersExactlyAndDoublesShortest) {
  std::string out;
  GetParam().value.AppendTo(out);
  EXPECT_EQ(out, GetParam().written);
}

// 9007199254740993 is 2^53 + 1; the nearest doubles end in 992 and 994, so a detour through double
// would show in the last digit. 1.0 / 3 is written with the fewest digits that read back as the
// same double, and 2.5f is exact in float and double alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetricValueTest,
    ::testing::Values(ValueCase{0u, "0"}, ValueCase{uint64_t{12345}, "12345"},
                      // Beyond 2^53 a double would round: integers are written as they are.
                      ValueCase{std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
                      ValueCase{uint64_t{9007199254740993}, "9007199254740993"},
                      ValueCase{true, "1"}, ValueCase{0.0, "0"}, ValueCase{3.0, "3"},
                      ValueCase{0.1, "0.1"}, ValueCase{1.0 / 3, "0.3333333333333333"},
                      ValueCase{-2.5, "-2.5"}, ValueCase{1e21, "1e+21"}, ValueCase{2.5f, "2.5"},
                      ValueCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      ValueCase{std::numeric_limits<double>::infinity(), "+Inf"},
                      ValueCase{-std::numeric_limits<double>::infinity(), "-Inf"}));

// The two flags are the wanted answers of the two checks; they differ where the rules for metrics
// and labels part.
struct NameCase {
  std::string name;
  bool metric;
  bool label;
};

class MetricNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MetricNameTest, AcceptsWhatTheFormatAllows) {
  EXPECT_EQ(IsValidMetricName(GetParam().name), GetParam().metric);
  EXPECT_EQ(IsValidLabelName(GetParam().name), GetParam().label);
}

// A colon is allowed in metric names but not in label names, and a label name may not begin with
// two underscores while a metric name may. Neither may be empty, begin with a digit or hold a byte
// outside ASCII.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetricNameTest,
    ::testing::Values(NameCase{"halvoren_frames_sent_total", true, true},
                      NameCase{"_x9", true, true}, NameCase{"Upper_Case", true, true},
                      NameCase{"a:b", true, false}, NameCase{":a", true, false},
                      NameCase{"__reserved", true, false}, NameCase{"", false, false},
                      NameCase{"9lives", false, false}, NameCase{"with-dash", false, false},
                      NameCase{"with space", false, false}, NameCase{"caf\xc3\xa9", false, false}));

}  // namespace
}  // namespace halvoren::utils
