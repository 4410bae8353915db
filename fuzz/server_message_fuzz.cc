// Fuzz target: the data server link as the gateway reads it. The Master
// connects (ConnectServer) to a data server played over loopback TCP that
// sends the preface and then the input, and then closes its sending
// direction. The gateway's reader task splits the input into frames
// (lengths, keep-alives, limits), decodes each envelope and its value and
// hands it to the Master's handlers: the session response (request id 1),
// the text reset, the fixed answers and the active service detail request.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/master.h"
#include "protocol/protocol.h"
#include "shared_context.h"
#include "support/io_loop.h"
#include "support/master_builder.h"

namespace {

using namespace halvoren;
using namespace std::chrono_literals;

// The data server's listening socket, shared by the inputs of one context.
struct DataServerAddress {
  explicit DataServerAddress(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  asio::ip::tcp::acceptor acceptor;
};

// The data server: sends the preface and the input, closes its sending
// direction and reads whatever the gateway writes until the gateway closes.
asio::awaitable<void> Serve(asio::ip::tcp::socket peer, std::string bytes, bool& sent) {
  auto [ec, n] = co_await asio::async_write(peer, asio::buffer(bytes),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  std::error_code ignored;
  peer.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  sent = true;
  uint8_t chunk[16384];
  for (;;) {
    auto [read_error, got] = co_await peer.async_read_some(
        asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each input leaves its connection's keep-alive task waiting (for an hour)
  // with two sockets; replacing the context every 200 inputs ends them.
  // Never destroyed: connections must not outlive the thread's read buffer
  // pool, which goes at exit before objects of static storage duration.
  static auto* contexts = new fuzzing::SharedContext<DataServerAddress>(200);
  auto& slot = contexts->Next();
  asio::io_context& io = slot.io;
  asio::ip::tcp::acceptor& acceptor = slot.state->acceptor;

  std::string bytes(protocol::kPreface);
  bytes.append(reinterpret_cast<const char*>(data), size);

  agent::MasterContext context;
  // No configuration file: an assigned instance id is not written back, so
  // nothing touches the disk.
  context.configPath = "/nonexistent/halvoren-fuzz.ini";
  context.dataServerHost = "127.0.0.1";
  context.dataServerPort = acceptor.local_endpoint().port();
  context.sid = 1;
  context.instId = 7;
  context.instName = "fuzz";
  context.agentVersion = "0.0.0";
  // No keep-alive and no retry within one input.
  agent::Timings timings;
  timings.keep_alive_period = 1h;
  timings.retry_delay = 1h;
  agent::Master master = testing::MasterBuilder(io.get_executor())
                             .SocketPath("/nonexistent/halvoren-fuzz.sock")
                             .Context(context)
                             .Timings(timings)
                             .Build();

  bool sent = false;
  acceptor.async_accept([&](std::error_code ec, asio::ip::tcp::socket peer) {
    if (!ec) asio::co_spawn(io, Serve(std::move(peer), std::move(bytes), sent), asio::detached);
  });
  bool connected = false;
  asio::co_spawn(
      io, master.ConnectServer(context),
      [&](std::exception_ptr, std::shared_ptr<protocol::TavixProtocol>) { connected = true; });

  testing::RunUntil(
      io, [&] { return connected && sent; }, fuzzing::kWaitBound);
  // The reader task goes through every frame, then meets the end of the
  // stream and ends.
  testing::RunUntilIdle(io);
  master.Stop();
  testing::RunUntilIdle(io);
  return 0;
}
