// Fuzz target: a slave's link as the gateway reads it. One Slave on a real
// socket pair, its Master holding a confirmed data server connection to a
// peer over loopback TCP that reads whatever arrives. The input is what the
// slave process sends; then it closes its sending direction, and the
// slave's task must end.
//
// Covers the message reader (name, parameter length, parameter), the
// handshake and every command's parameter decoding and records:
// record_text, start_transaction, active_detail, active_service,
// record_metric and end_transaction with its whole profile path.
//
// The first input byte picks the mode; the rest is the stream:
//   bit 0 clear: a valid handshake is sent before the stream;
//   bit 1 set:   no confirmed session (commands are read and dropped);
//   bit 2 set:   the next two bytes give an element count (times 16, up to
//                about a million) and the stream begins with "active_service",
//                "record_metric" and "active_detail" whose lists hold that
//                many elements, far beyond what the gateway keeps.
#include <simdjson.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/command/one_pass_decoding.h"
#include "agent/counters.h"
#include "agent/slave.h"
#include "agent/slave_host.h"
#include "agent/slave_limits.h"
#include "agent/slave_registry.h"
#include "protocol/protocol.h"
#include "shared_context.h"
#include "support/io_loop.h"
#include "support/stream_ids.h"

namespace {

using namespace halvoren;

constexpr uint8_t kNoHandshake = 1;
constexpr uint8_t kNoSession = 2;
constexpr uint8_t kLargeLists = 4;

// Commands whose lists hold `count` elements, each made of `seed` bytes.
std::string LargeLists(size_t count, std::string_view seed) {
  std::string services = R"({"active_services":[)";
  std::string numbers;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = seed.empty() ? 0 : static_cast<uint8_t>(seed[i % seed.size()]);
    if (i > 0) {
      services += ',';
      numbers += ',';
    }
    // Bare numbers, empty objects and objects with a client address, mixed.
    if (b % 3 == 0) {
      services += std::to_string(b);
    } else if (b % 3 == 1) {
      services += "{}";
    } else {
      services += R"({"txid":)" + std::to_string(b) + R"(,"client_address":"1.2.3.)" +
                  std::string(b, '9') + R"("})";
    }
    numbers += std::to_string(b);
  }
  std::string out = agent::EncodeSlaveMessage("active_service", services + "]}");
  out += agent::EncodeSlaveMessage(
      "record_metric", R"({"gc_gen_time":[)" + numbers + R"(],"db_connection":[)" + numbers + "]}");
  out += agent::EncodeSlaveMessage("active_detail", R"({"request_id":[)" + numbers + "]}");
  return out;
}

// Reads and discards everything the gateway sends to the data server.
asio::awaitable<void> Drain(asio::ip::tcp::socket& peer) {
  uint8_t chunk[16384];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(chunk),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// The data server connection, shared by the inputs of one context: the
// gateway's end and the peer that drains it.
struct DataServerLink {
  explicit DataServerLink(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), peer(io) {
    bool accepted = false;
    acceptor.async_accept(peer, [&](std::error_code ec) { accepted = !ec; });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          conn = co_await protocol::TavixProtocol::New(io.get_executor(), "127.0.0.1",
                                                       acceptor.local_endpoint().port());
        },
        asio::detached);
    testing::RunUntil(
        io, [&] { return conn && accepted; }, fuzzing::kWaitBound);
    asio::co_spawn(io, Drain(peer), asio::detached);
  }
  ~DataServerLink() {
    if (conn) conn->Dispose();
  }

  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket peer;
  std::shared_ptr<protocol::TavixProtocol> conn;
};

// The slave's host: the registry and the shared decoding state of one input,
// and the data server connection when a session counts as confirmed. A
// broken link is not reconnected: with the peer draining, none breaks.
class FuzzHost : public agent::SlaveHost {
 public:
  explicit FuzzHost(std::shared_ptr<protocol::TavixProtocol> conn) : conn_(std::move(conn)) {}

  int16_t instanceId() const override { return 7; }
  agent::SlaveRegistry::List::iterator AddSlave(std::shared_ptr<agent::Slave> slave) override {
    return registry_.Add(std::move(slave));
  }
  void RemoveSlave(agent::SlaveRegistry::List::iterator position) override {
    registry_.Remove(position);
  }
  std::shared_ptr<protocol::TavixProtocol> protocol() const override { return conn_; }
  simdjson::dom::parser& json_parser() override { return parser_; }
  agent::command::OnePassReader& one_pass_reader() override { return reader_; }
  records::TextStorage& text_storage() override { return texts_; }
  profile::Data& profile_data() override { return profile_; }
  protocol::RequestBatch& request_batch() override { return batch_; }
  agent::ParamBudget& param_budget() override { return budget_; }
  std::chrono::milliseconds param_body_timeout() const override {
    return std::chrono::milliseconds(30000);
  }
  MinRate param_min_rate() const override {
    return {.grace = std::chrono::milliseconds(1000), .bytes_per_second = 4096};
  }
  void recordActiveServiceCount() override {}
  agent::GatewayCounters& counters() override { return counters_; }
  agent::SlaveLogThrottles& slaveLogs() override { return logs_; }
  // No spool: without a session, commands are discarded as by default.
  bool spoolOn() const override { return false; }
  bool spoolFirst() const override { return false; }
  void toSpool(protocol::FrameBatch) override {}
  protocol::StreamIdSource& spoolIds() override { return spool_ids_; }

 private:
  std::shared_ptr<protocol::TavixProtocol> conn_;
  agent::SlaveRegistry registry_;
  simdjson::dom::parser parser_;
  agent::command::OnePassReader reader_;
  records::TextStorage texts_{agent::SlaveTextStorageLimits()};
  agent::ParamBudget budget_{agent::kParamBudgetBytes, agent::kLargeParamShareBytes,
                             agent::kSmallParamBytes, agent::kProcessParamShareBytes};
  profile::Data profile_;
  protocol::RequestBatch batch_;
  agent::GatewayCounters counters_;
  agent::SlaveLogThrottles logs_;
  testing::CountingStreamIds spool_ids_;
};

// Sends the slave's bytes, then closes the sending direction. Owns the
// socket: a write the slave no longer reads ends when the slave closes.
asio::awaitable<void> Feed(agent::Slave::Socket theirs, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(theirs, asio::buffer(bytes),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  std::error_code ignored;
  theirs.shutdown(agent::Slave::Socket::shutdown_send, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: connections must not outlive the thread's read buffer
  // pool, which goes at exit before objects of static storage duration.
  static auto* contexts = new fuzzing::SharedContext<DataServerLink>(1000);
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string stream;
  if ((mode & kNoHandshake) == 0) {
    stream = agent::EncodeSlaveMessage("halvoren", R"({"version":1,"pid":4242})");
  }
  size_t rest = 1;
  if ((mode & kLargeLists) != 0 && size >= 3) {
    const size_t count = ((size_t{data[1]} << 8) | data[2]) * 16;
    rest = 3;
    stream +=
        LargeLists(count, std::string_view(reinterpret_cast<const char*>(data + 3), size - 3));
  }
  stream.append(reinterpret_cast<const char*>(data + rest), size - rest);

  auto& slot = contexts->Next();
  asio::io_context& io = slot.io;
  FuzzHost host((mode & kNoSession) == 0 ? slot.state->conn : nullptr);

  agent::Slave::Socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  auto slave = std::make_shared<agent::Slave>(host, std::move(ours));
  slave->Enter();
  slave->Start();
  asio::co_spawn(io, Feed(std::move(theirs), std::move(stream)), asio::detached);

  // The slave's task ends at the latest when it meets the end of the stream.
  testing::RunUntil(
      io, [&] { return slave->Ended(); }, fuzzing::kWaitBound);
  // Lets the last writes reach the data server and the feeder end.
  testing::RunUntilIdle(io);
  return 0;
}
