// A data server that sends garbage and goes away: 64 KiB of random bytes, a
// frame header claiming 4 GB, half a frame. Each time the gateway stays up
// with its memory bounded, reconnects, and carries the slaves' transactions
// on the new session.
#include <random>

#include "faults/fault_fixture.h"

namespace halvoren::testing {
namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 gen(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(byte(gen));
  return out;
}

struct Garbage {
  const char* name;
  std::vector<uint8_t> bytes;
  // A frame header over the frame limit makes the gateway give up the
  // connection itself; otherwise the data server closes it. (A close sent
  // after the gateway has reconnected would hit the new connection.)
  bool gateway_closes;
};

TEST_F(FaultTest, GarbageFromTheDataServerCostsOneReconnectionEach) {
  StartAndWaitForSession();
  const int64_t rss_start = ResidentKiB(GatewayPid());
  const std::vector<Garbage> cases = {
      // Its first four bytes claim a frame of 994649342 bytes.
      {"64 KiB of random bytes", RandomBytes(64 * 1024), true},
      {"a frame header claiming 4 GB",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x02},
       true},
      {"half a frame", {0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00}, false},
  };
  int sessions = 1;
  int64_t txid = 7000;
  for (const Garbage& g : cases) {
    SCOPED_TRACE(g.name);
    collector_->Command("raw " + Hex(g.bytes));
    if (!g.gateway_closes) collector_->Command("close");
    ++sessions;
    ASSERT_TRUE(gateway_->WaitForMessage("data server session created", 30s, sessions))
        << "no new session after " << g.name << "\n"
        << gateway_->Log();
    ASSERT_TRUE(GatewayRunning());
    if (kMemoryIsMeasurable) {
      EXPECT_LT(ResidentKiB(GatewayPid()), rss_start + 16 * 1024);
    }
    EXPECT_TRUE(TransactionArrives(++txid)) << gateway_->Log();
  }
}

}  // namespace
}  // namespace halvoren::testing
