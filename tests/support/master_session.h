// MasterSessionTest: a LoopbackTest whose Master reaches the test's data
// server the way the gateway's does. Its own link supervisor connects to the
// test's acceptor and sends the session request; the test plays the data
// server's side of the preface and accepts the session. From then on
// received_ collects what the master sends. Also the slaves of such a
// master, each on a socket pair with its handshake sent.
#pragma once

#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/master.h"
#include "agent/slave.h"
#include "agent/slave_link.h"
#include "protocol/frame.h"
#include "protocol/protocol.h"
#include "protocol/types/base/base.h"
#include "support/loopback.h"
#include "support/master_builder.h"
#include "utils/coding.h"

namespace halvoren::testing {

// A slave of `master` on a socket pair whose other end becomes `theirs`:
// registered, started, and its handshake (process id `pid`) sent.
// REQUIRES: `theirs` is not open.
inline std::shared_ptr<agent::Slave> StartSlave(agent::Master& master, agent::Slave::Socket& theirs,
                                                int32_t pid) {
  agent::Slave::Socket ours(theirs.get_executor());
  asio::local::connect_pair(ours, theirs);
  auto slave = std::make_shared<agent::Slave>(master, std::move(ours));
  slave->Enter();
  slave->Start();
  asio::write(theirs, asio::buffer(agent::EncodeSlaveMessage(
                          "halvoren", R"({"version":1,"pid":)" + std::to_string(pid) + "}")));
  return slave;
}

class MasterSessionTest : public LoopbackTest {
 protected:
  // The builder of this test's master: its data server is the test's
  // acceptor, and it sends no keep-alive frames for the tests to skip.
  MasterBuilder SessionMaster(agent::Timings timings = {}) {
    agent::MasterContext context;
    context.dataServerHost = "127.0.0.1";
    context.dataServerPort = acceptor_.local_endpoint().port();
    timings.keep_alive_period = std::chrono::hours(24);
    return std::move(MasterBuilder(io_.get_executor()).Context(context).Timings(timings));
  }

  // Starts `master`'s link supervisor and plays the data server up to the
  // confirmed session: sends the preface, reads its echo and the session
  // request, accepts the session. Then conn_ is the master's connection,
  // received_ is empty and, with `then_read`, collects what the peer
  // receives from here on (else the peer reads nothing more).
  // REQUIRES: called once per master, which was built by SessionMaster.
  void ConfirmSession(agent::Master& master, bool then_read = true) {
    supervised_ = true;
    SpawnAwaitable(master.SuperviseLink(), supervisor_);
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) peer_.emplace(std::move(s));
    });
    ASSERT_TRUE(RunUntil([&] { return peer_.has_value(); }));
    PeerSend(std::vector<uint8_t>(protocol::kPreface.begin(), protocol::kPreface.end()));
    std::vector<PeerFrame> request;
    ASSERT_TRUE(RunUntil([&] {
      ReadAvailable();
      if (received_.size() <= protocol::kPreface.size()) return false;
      request = ParseFrames(std::vector<uint8_t>(
          received_.begin() + static_cast<std::ptrdiff_t>(protocol::kPreface.size()),
          received_.end()));
      return !request.empty();
    }));
    ASSERT_GE(request[0].payload.size(), protocol::kRequestEnvelopeHeaderSize);
    PeerSend(SessionAccepted(utils::DecodeBig32(&request[0].payload[1])));
    ASSERT_TRUE(RunUntil([&] { return master.sessionConfirmed(); }));
    conn_ = master.protocol();
    received_.clear();
    if (then_read) StartPeerReader();
  }

  // Stops `master` and lets its link supervisor end: before the master goes.
  void StopMaster(agent::Master& master) {
    master.Stop();
    if (supervised_) {
      EXPECT_TRUE(RunUntil([&] { return supervisor_.done; }));
    }
  }

 private:
  // The data server's acceptance of the session request `request_id`.
  static std::vector<uint8_t> SessionAccepted(uint32_t request_id) {
    // A response: kind 01, the request id, the status.
    wire::ByteBuffer payload(std::vector<uint8_t>{
        1, static_cast<uint8_t>(request_id >> 24), static_cast<uint8_t>(request_id >> 16),
        static_cast<uint8_t>(request_id >> 8), static_cast<uint8_t>(request_id),
        protocol::ResponseStatusOk});
    wire::Map answer;
    answer.Set("result", std::make_unique<wire::SmallString>("OK"));
    answer.Write(payload);
    wire::ByteBuffer frame;
    protocol::AppendFrame(frame, 1, payload.Bytes());
    return frame.Bytes();
  }

  // Appends to received_ what the peer holds, without waiting.
  void ReadAvailable() {
    std::error_code ec;
    const size_t n = peer_->available(ec);
    if (ec || n == 0) return;
    const size_t old = received_.size();
    received_.resize(old + n);
    received_.resize(old + peer_->read_some(asio::buffer(received_.data() + old, n), ec));
  }

  bool supervised_ = false;
  TaskResult supervisor_;
};

}  // namespace halvoren::testing
