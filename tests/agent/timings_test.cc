// The [TIMINGS] overrides: each key sets its period; the rest keep the real
// values; a value that is not a positive number of milliseconds is refused.
#include "agent/timings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/error_of.h"

namespace halvoren::agent {
namespace {

using namespace std::chrono_literals;

// Maps `text`; `out` becomes the timings mapped, and stays as it was on an
// error, which is returned.
std::optional<std::string> Map(std::string_view text, Timings& out) {
  const utils::Result<utils::IniDocument> doc = utils::IniDocument::Parse(text);
  // A text that does not parse is a mistake in the test itself, so it fails the test here. The
  // early return below keeps `*doc` from being read without a value.
  EXPECT_TRUE(doc.ok()) << doc.error();
  if (!doc) return "unparsable";
  const utils::Result<Timings> mapped = MapTimings(*doc);
  // A refused mapping never reaches `out`, so after an error the callers see the values their
  // `Timings` was built with.
  if (mapped) out = *mapped;
  return testing::ErrorOf(mapped);
}

TEST(TimingsTest, KeysOverrideTheirPeriodsOnly) {
  Timings t;
  EXPECT_EQ(Map("[TIMINGS]\nparam_body_timeout_ms = 250\nretry_delay_ms = 7\n", t), std::nullopt);
  EXPECT_EQ(t.param_body_timeout, 250ms);
  EXPECT_EQ(t.retry_delay, 7ms);
  // Keys absent from the section keep their defaults even though other keys beside them are set.
  EXPECT_EQ(t.report_period, 1000ms);
  EXPECT_EQ(t.keep_alive_period, 4000ms);
  EXPECT_EQ(t.watchdog_grace, 10000ms);
}

TEST(TimingsTest, DefaultsAreTheRealPeriods) {
  Timings t;
  // A document with no [TIMINGS] section still maps without error. `t` is replaced by the mapped
  // result, so the check below reads what MapTimings returned, not the local initial value.
  EXPECT_EQ(Map("[HALVOREN]\nserver_port = 1\n", t), std::nullopt);
  EXPECT_EQ(t.param_body_timeout, 30000ms);
}

TEST(TimingsTest, RefusesWhatIsNotAPositiveNumberOfMilliseconds) {
  // Zero, a negative, a fraction, a number with a unit and an empty value are each refused.
  for (const char* value : {"0", "-5", "1.5", "30s", ""}) {
    SCOPED_TRACE(value);
    Timings t;
    const auto error = Map(std::string("[TIMINGS]\nparam_body_timeout_ms = ") + value + "\n", t);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("\"param_body_timeout_ms\""), std::string::npos) << *error;
    EXPECT_EQ(t.param_body_timeout, 30000ms);
  }
}

TEST(TimingsTest, RetryKeysAndTheirZeros) {
  Timings t;
  // The defaults are checked before Map, which overwrites the whole of `t` when it succeeds.
  EXPECT_EQ(t.retry_jitter_percent, 20);
  EXPECT_EQ(t.refused_retry, 300000ms);
  EXPECT_EQ(t.refused_retry_max, 3600000ms);
  EXPECT_EQ(t.young_link, 10000ms);
  EXPECT_EQ(t.young_backoff, 1000ms);
  // Zero is accepted for the jitter and for refused_retry_ms. The other three get different
  // numbers, so a value mapped to the wrong field would show.
  EXPECT_EQ(Map("[TIMINGS]\nretry_jitter_percent = 0\nrefused_retry_ms = 0\nyoung_link_ms = 5\n"
                "young_backoff_ms = 6\nrefused_retry_max_ms = 7\n",
                t),
            std::nullopt);
  EXPECT_EQ(t.retry_jitter_percent, 0);
  EXPECT_EQ(t.refused_retry, 0ms);
  EXPECT_EQ(t.young_link, 5ms);
  EXPECT_EQ(t.young_backoff, 6ms);
  EXPECT_EQ(t.refused_retry_max, 7ms);
  // 101 lies just past a full percentage and -1 just below zero. young_backoff_ms refuses the zero
  // that refused_retry_ms accepts.
  const struct {
    const char* line;
    const char* key;
  } refused[] = {
      {"retry_jitter_percent = 101", "\"retry_jitter_percent\""},
      {"retry_jitter_percent = -1", "\"retry_jitter_percent\""},
      {"retry_jitter_percent = 2.5", "\"retry_jitter_percent\""},
      {"refused_retry_ms = -1", "\"refused_retry_ms\""},
      {"young_backoff_ms = 0", "\"young_backoff_ms\""},
  };
  for (const auto& c : refused) {
    Timings fresh;
    // Each line is mapped as its own document, so the error can only come from that one key.
    const auto error = Map(std::string("[TIMINGS]\n") + c.line + "\n", fresh);
    ASSERT_TRUE(error.has_value()) << c.line;
    EXPECT_NE(error->find(c.key), std::string::npos) << *error;
  }
}

// The minimum rate of a parameter's body: its grace in milliseconds, the rate
// in bytes a second; both must be positive whole numbers.
TEST(TimingsTest, TheMinimumRateOfABodyIsItsGraceAndBytesPerSecond) {
  Timings t;
  EXPECT_EQ(t.param_rate_grace, 1000ms);
  EXPECT_EQ(t.param_min_rate, 4096u);
  EXPECT_EQ(Map("[TIMINGS]\nparam_rate_grace_ms = 200\nparam_min_rate_bytes_per_s = 100\n", t),
            std::nullopt);
  EXPECT_EQ(t.param_rate_grace, 200ms);
  EXPECT_EQ(t.param_min_rate, 100u);
  // 99999999999 is a positive whole number but needs more than 32 bits, and it is refused with the
  // same message as the rest.
  for (const char* value : {"0", "-5", "1.5", "4KiB", "", "99999999999"}) {
    SCOPED_TRACE(value);
    Timings fresh;
    const auto error =
        Map(std::string("[TIMINGS]\nparam_min_rate_bytes_per_s = ") + value + "\n", fresh);
    ASSERT_TRUE(error.has_value());
    // The whole message is compared, and it quotes the value as written: 4KiB appears as "4KiB",
    // an empty value as a bare pair of quotes.
    EXPECT_EQ(*error, std::string("key \"param_min_rate_bytes_per_s\" in [TIMINGS]: value \"") +
                          value + "\" is not a positive number of bytes a second");
    EXPECT_EQ(fresh.param_min_rate, 4096u);
  }
}

}  // namespace
}  // namespace halvoren::agent
