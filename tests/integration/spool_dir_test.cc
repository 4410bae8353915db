// A spool directory the gateway cannot trust, or cannot find, stops it at
// start-up like any other configuration error: the line names the key, the
// path and what is wrong with it, twice, then "agent stop" and status 0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/gateway.h"

namespace halvoren::testing {
namespace {

struct BadDirCase {
  const char* name;
  // Makes the path (or leaves it missing).
  void (*make)(const std::string& path);
  const char* problem;  // what the line says after the path
};

class SpoolDirStartTest : public ::testing::TestWithParam<BadDirCase> {};

TEST_P(SpoolDirStartTest, StopsTheGatewayWithALineNamingThePath) {
  const BadDirCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("spool");
  c.make(path);
  Gateway gw(dir, {.config_text = "[HALVOREN]\nserver_port = 1\n[SPOOL]\nenabled = true\ndir = " +
                                  path + "\n"});
  EXPECT_EQ(gw.process().Wait(10s), 0);
  const std::string line =
      "failed to map config file: key \"dir\" in [SPOOL]: " + path + " " + c.problem;
  EXPECT_EQ(gw.CountMessagePrefix(line), 2) << gw.Log();
  const auto messages = gw.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "agent stop");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolDirStartTest,
    ::testing::Values(BadDirCase{"Missing", [](const std::string&) {}, "does not exist"},
                      BadDirCase{
                          "AFileInItsPlace",
                          [](const std::string& path) { std::ofstream(path) << "not a directory"; },
                          "is not a directory"},
                      BadDirCase{"WritableByOthers",
                                 [](const std::string& path) {
                                   ::mkdir(path.c_str(), 0700);
                                   ::chmod(path.c_str(), 0777);
                                 },
                                 "is writable by group or others (mode 0777)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvoren::testing
