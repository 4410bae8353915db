// A spawned task that ends by a failure nobody expected is logged, with its
// name and the failure's text; a task that ends well logs nothing.
#include "utils/task.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <stdexcept>

#include "support/log_capture.h"

namespace halvoren::utils {
namespace {

TEST(LogUnexpectedEnd, LogsTheTaskAndTheFailure) {
  testing::LogCapture log;
  asio::io_context io;
  asio::co_spawn(
      io,
      []() -> asio::awaitable<void> {
        throw std::logic_error("index out of range");
        co_return;
      },
      LogUnexpectedEnd("system metrics loop"));
  asio::co_spawn(
      io, []() -> asio::awaitable<void> { co_return; }, LogUnexpectedEnd("quiet task"));
  io.run();
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                "system metrics loop ended by an unexpected failure: index out of range"});
}

TEST(FailureText, TellsWhatFailed) {
  EXPECT_EQ(FailureText(std::make_exception_ptr(LinkFailure("failed to write data server"))),
            "failed to write data server");
  EXPECT_EQ(FailureText(std::make_exception_ptr(42)), "unknown failure");
  EXPECT_NE(
      FailureText(std::make_exception_ptr(std::runtime_error(""))).find("failure without text"),
      std::string::npos);
}

}  // namespace
}  // namespace halvoren::utils
