// The logger as a reader of the gateway's standard error sees it: one line
// per message, stamped with the local time, ended by exactly one line break.
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace halvoren::utils {
namespace {

// The stamp of a line written at `t`: "YYYY/MM/DD HH:MM:SS ".
std::string StampAt(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(stamp, n);
}

struct LineCase {
  std::string message;
  std::string written;  // what follows the stamp
};

TEST(Log, WritesTheMessageAfterALocalTimeStampWithOneLineBreak) {
  const LineCase cases[] = {
      {"agent start", "agent start\n"},
      {"already ended\n", "already ended\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
  };
  for (const LineCase& c : cases) {
    halvoren::testing::LogCapture log;
    const std::time_t before = std::time(nullptr);
    Log(c.message);
    const std::time_t after = std::time(nullptr);
    const std::string text = log.Text();
    ASSERT_GE(text.size(), 20u) << c.message;
    const std::string stamp = text.substr(0, 20);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << stamp;
    EXPECT_TRUE(stamp == StampAt(before) || stamp == StampAt(after))
        << stamp << " is not the time of the call";
    EXPECT_EQ(text.substr(20), c.written) << c.message;
  }
}

TEST(Log, LogfFormatsBeforeWriting) {
  halvoren::testing::LogCapture log;
  Logf("slave connected(pid: {})", 42);
  Logf("{} {}", "a{}", std::string(3, 'x'));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"slave connected(pid: 42)", "a{} xxx"}));
}

}  // namespace
}  // namespace halvoren::utils
