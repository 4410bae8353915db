// Test support for TavixProtocol: a connection to a data server played by
// the test over loopback TCP, an io_context kept alive by a work guard and
// run in bounded slices, and parsing of the bytes the peer received into
// frames.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "support/io_loop.h"
#include "utils/failure.h"

namespace halvoren::testing {

using namespace std::chrono_literals;

// How a spawned task ended.
struct TaskResult {
  bool done = false;
  std::string failure;  // the Failure's text; "other: ..." for other exceptions
};

// One frame as the peer read it.
struct PeerFrame {
  uint32_t length = 0;
  uint8_t flag = 0;
  uint32_t stream_id = 0;  // 0 for the keep-alive frame
  std::vector<uint8_t> payload;
};

// Splits `bytes` into whole frames; `rest` gets a trailing incomplete frame.
inline std::vector<PeerFrame> ParseFrames(const std::vector<uint8_t>& bytes,
                                          std::vector<uint8_t>* rest = nullptr) {
  std::vector<PeerFrame> frames;
  size_t pos = 0;
  auto u32 = [&](size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
           (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]};
  };
  while (bytes.size() - pos >= 5) {
    uint32_t length = u32(pos);
    if (length == 0 || bytes.size() - pos - 4 < length) break;
    PeerFrame frame;
    frame.length = length;
    frame.flag = bytes[pos + 4];
    if (length >= 5) {
      frame.stream_id = u32(pos + 5);
      frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 9),
                           bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4 + length));
    }
    frames.push_back(std::move(frame));
    pos += 4 + length;
  }
  if (rest != nullptr) rest->assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
  return frames;
}

class LoopbackTest : public ::testing::Test {
 protected:
  LoopbackTest()
      : work_(asio::make_work_guard(io_)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  ~LoopbackTest() override {
    if (conn_) conn_->Dispose();
    conn_.reset();
    if (peer_) {
      std::error_code ignored;
      peer_->close(ignored);
    }
    work_.reset();
    io_.run_for(200ms);  // lets tasks see their sockets close and end
  }

  // RunUntil (support/io_loop.h) on the fixture's io_context.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    return ::halvoren::testing::RunUntil(io_, done, limit);
  }

  // The completion handler of a task: records how it ended in `result`.
  static auto Completion(TaskResult& result) {
    return [&result](std::exception_ptr e) {
      result.done = true;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const Failure& failure) {
        result.failure = failure.what();
      } catch (const std::exception& other) {
        result.failure = std::string("other: ") + other.what();
      }
    };
  }

  // Runs a coroutine-returning function object as a task.
  template <typename F>
  void Spawn(F f, TaskResult& result) {
    asio::co_spawn(io_, std::move(f), Completion(result));
  }

  // Runs an awaitable as a task (nothing else keeps its coroutine alive).
  void SpawnAwaitable(asio::awaitable<void> task, TaskResult& result) {
    asio::co_spawn(io_, std::move(task), Completion(result));
  }

  // Connects a TavixProtocol to the test's acceptor and accepts the peer.
  static protocol::ConnectionOptions KeepAlive(std::chrono::milliseconds period) {
    protocol::ConnectionOptions options;
    options.keep_alive_period = period;
    return options;
  }
  static protocol::ConnectionOptions LastStreamId(uint32_t id) {
    protocol::ConnectionOptions options;
    options.last_stream_id = id;
    return options;
  }

  void Open(protocol::ConnectionOptions options = {}) {
    TaskResult created;
    Spawn(
        [this, options]() -> asio::awaitable<void> {
          conn_ = co_await protocol::TavixProtocol::New(io_.get_executor(), "127.0.0.1",
                                                        acceptor_.local_endpoint().port(), options);
        },
        created);
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) peer_.emplace(std::move(s));
    });
    ASSERT_TRUE(RunUntil([&] { return created.done && peer_.has_value(); }));
    ASSERT_EQ(created.failure, "");
    ASSERT_NE(conn_, nullptr);
  }

  // Starts collecting everything the peer receives into received_.
  void StartPeerReader() {
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          uint8_t chunk[4096];
          for (;;) {
            auto [ec, n] = co_await peer_->async_read_some(
                asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
            received_.insert(received_.end(), chunk, chunk + n);
            if (ec) break;
          }
          peer_eof_ = true;
        },
        [](std::exception_ptr) {});
  }

  // Sends bytes from the peer (small amounts: the kernel buffers them).
  void PeerSend(const std::vector<uint8_t>& bytes) { asio::write(*peer_, asio::buffer(bytes)); }

  // Starts the reader task; reader_.done tells when it has ended.
  void StartReader() { SpawnAwaitable(conn_->ProcessServerMessage(), reader_); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<protocol::TavixProtocol> conn_;
  std::optional<asio::ip::tcp::socket> peer_;
  std::vector<uint8_t> received_;
  bool peer_eof_ = false;
  TaskResult reader_;
};

}  // namespace halvoren::testing
