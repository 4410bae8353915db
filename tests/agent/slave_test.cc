// The Slave's link as seen from the gateway side, over a real socket pair:
// what the gateway writes to a slave, the registry order, and forwarding of
// the data server's active-detail question.
#include "agent/slave.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <string>

#include "agent/master.h"
#include "protocol/types/base/base.h"
#include "support/master_builder.h"

namespace halvoren::agent {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class SlaveTest : public ::testing::Test {
 protected:
  SlaveTest() : master_(::halvoren::testing::MasterBuilder(io_.get_executor()).Build()) {}

  // A slave entered into the registry and the peer end of its connection.
  std::pair<std::shared_ptr<Slave>, Slave::Socket> NewConnectedSlave() {
    Slave::Socket ours(io_), theirs(io_);
    asio::local::connect_pair(ours, theirs);
    auto slave = std::make_shared<Slave>(master_, std::move(ours));
    slave->Enter();
    return {slave, std::move(theirs)};
  }

  std::string ReadAvailable(Slave::Socket& peer, size_t n) {
    std::string out(n, '\0');
    asio::error_code ec;
    asio::read(peer, asio::buffer(out), ec);
    return ec ? std::string() : out;
  }

  asio::io_context io_;
  Master master_;
};

TEST_F(SlaveTest, RequestActiveServiceDetailWritesOneWholeMessage) {
  auto [slave, peer] = NewConnectedSlave();
  slave->RequestActiveServiceDetail(5, 9);
  slave->RequestActiveServiceDetail(-1, 4294967295u);
  io_.run_for(500ms);
  std::string first = ReadAvailable(peer, 43);
  EXPECT_EQ(first, EncodeSlaveMessage("active_detail", R"({"txid":5,"request_id":9})"));
  std::string second_param = R"({"txid":-1,"request_id":4294967295})";
  EXPECT_EQ(ReadAvailable(peer, 18 + second_param.size()),
            EncodeSlaveMessage("active_detail", second_param));
}

// A slave that never reads: at most kMaxOutboxMessages commands wait for it,
// in order; the same command is not queued twice; the rest are dropped and
// counted.
TEST_F(SlaveTest, OutboxKeepsABoundedQueueWithoutDuplicates) {
  auto [slave, peer] = NewConnectedSlave();
  // Nothing is written before the context runs: everything below queues.
  constexpr uint32_t kAsked = kMaxOutboxMessages + 40;
  for (uint32_t id = 1; id <= kAsked; ++id) {
    slave->RequestActiveServiceDetail(42, id);
    slave->RequestActiveServiceDetail(42, id);  // the same question again
  }
  EXPECT_EQ(master_.counters().slave_commands_merged, kMaxOutboxMessages);
  EXPECT_EQ(master_.counters().slave_commands_dropped, 2 * (kAsked - kMaxOutboxMessages));
  io_.run_for(300ms);
  std::string expected;
  for (uint32_t id = 1; id <= kMaxOutboxMessages; ++id) {
    expected += EncodeSlaveMessage("active_detail",
                                   R"({"txid":42,"request_id":)" + std::to_string(id) + "}");
  }
  EXPECT_EQ(ReadAvailable(peer, expected.size()), expected);
  // Once written, the queue takes new commands again.
  slave->RequestActiveServiceDetail(42, 1000);
  io_.restart();  // the context stopped when it ran out of work
  io_.run_for(300ms);
  const std::string next = EncodeSlaveMessage("active_detail", R"({"txid":42,"request_id":1000})");
  EXPECT_EQ(ReadAvailable(peer, next.size()), next);
}

TEST_F(SlaveTest, RegistryKeepsAcceptOrderWhenOneLeaves) {
  auto [a, pa] = NewConnectedSlave();
  auto [b, pb] = NewConnectedSlave();
  auto [c, pc] = NewConnectedSlave();
  for (auto* s : {&a, &b, &c}) (*s)->Start();
  // B's peer goes away before any handshake: its task ends, B leaves.
  pb.close();
  io_.run_for(300ms);
  std::vector<Slave*> order;
  for (const auto& s : master_.slaves()) order.push_back(s.get());
  EXPECT_EQ(order, (std::vector<Slave*>{a.get(), c.get()}));
  // A connection that sent nothing stays registered with process id 0.
  EXPECT_EQ(a->pid(), 0);
}

std::vector<records::ActiveService> Running(std::initializer_list<uint64_t> ids) {
  std::vector<records::ActiveService> out;
  for (uint64_t id : ids) {
    records::ActiveService s;
    s.Id = id;
    out.push_back(s);
  }
  return out;
}

// A slave that runs the transaction twice is asked once: a second, equal
// question could only be merged in its outbox.
TEST_F(SlaveTest, ActiveServiceDetailAsksEverySlaveThatRunsTheTransactionOnce) {
  auto [a, pa] = NewConnectedSlave();
  auto [b, pb] = NewConnectedSlave();
  auto [c, pc] = NewConnectedSlave();
  a->ReplaceActiveServices(Running({42, 1, 42}));
  b->ReplaceActiveServices(Running({42}));
  c->ReplaceActiveServices(Running({7}));
  // A txid above 2^63 - 1 travels as the same 64 bits.
  auto big = Running({0xFFFFFFFFFFFFFFFEull});
  c->ReplaceActiveServices(big);

  wire::Map question;
  question.Set("txid", std::make_unique<wire::Int64>(42));
  master_.ActiveServiceDetail(17, &question);
  wire::Map big_question;
  big_question.Set("txid", std::make_unique<wire::Int64>(-2));
  master_.ActiveServiceDetail(18, &big_question);
  io_.run_for(300ms);

  std::string ask = EncodeSlaveMessage("active_detail", R"({"txid":42,"request_id":17})");
  std::string ask_big = EncodeSlaveMessage("active_detail", R"({"txid":-2,"request_id":18})");
  EXPECT_EQ(ReadAvailable(pa, ask.size()), ask);
  EXPECT_EQ(ReadAvailable(pb, ask.size()), ask);
  EXPECT_EQ(ReadAvailable(pc, ask_big.size()), ask_big);
  EXPECT_EQ(master_.counters().slave_commands_merged, 0u);  // never asked twice
  // Nothing more for a: the next bytes it gets are those of a new question.
  a->RequestActiveServiceDetail(42, 19);
  io_.restart();  // the context stopped when it ran out of work
  io_.run_for(300ms);
  const std::string next = EncodeSlaveMessage("active_detail", R"({"txid":42,"request_id":19})");
  EXPECT_EQ(ReadAvailable(pa, next.size()), next);
}

TEST_F(SlaveTest, ActiveServiceDetailIgnoresValuesOfTheWrongShape) {
  auto [slave, peer] = NewConnectedSlave();
  slave->ReplaceActiveServices(Running({5}));
  wire::Map int_txid;
  int_txid.Set("txid", std::make_unique<wire::Int>(5));
  wire::Map unknown_txid;
  unknown_txid.Set("txid", std::make_unique<wire::Int64>(6));
  wire::Int not_a_map(5);
  for (const wire::Type* value :
       std::initializer_list<const wire::Type*>{nullptr, &not_a_map, &int_txid, &unknown_txid}) {
    master_.ActiveServiceDetail(9, value);
  }
  io_.run_for(200ms);
  peer.non_blocking(true);
  char byte;
  asio::error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "nothing may be sent to the slave";
}

}  // namespace
}  // namespace halvoren::agent
