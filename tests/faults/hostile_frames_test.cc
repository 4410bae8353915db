// Frames a hostile data server may send to make the gateway build much more
// than it received: a 14.3 MiB request whose value is a list of 7.5 million
// empty texts, and frames of the largest accepted size full of one-byte
// values, nested maps and long key lists. None raises the gateway's memory
// by more than a few MiB, and the slaves sending meanwhile never wait long.
#include <fmt/format.h>

#include <iostream>
#include <string>

#include "faults/fault_fixture.h"
#include "support/sending_slaves.h"

namespace halvoren::testing {
namespace {

// The largest frame the gateway reads, and the value that fills one request
// frame of that size (length field excluded: flag, stream id, envelope).
constexpr size_t kMaxFrame = 1024 * 1024;
constexpr size_t kMaxValue = kMaxFrame - 1 - 4 - 12;

void PutHex(std::string& out, uint8_t b) {
  static const char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 15]);
}
void PutU16(std::string& out, uint32_t v) {
  PutHex(out, static_cast<uint8_t>(v >> 8));
  PutHex(out, static_cast<uint8_t>(v));
}
void PutU32(std::string& out, uint32_t v) {
  PutU16(out, v >> 16);
  PutU16(out, v & 0xFFFF);
}

// A List of `count` copies of `element_hex`.
std::string ListOf(uint32_t count, const std::string& element_hex) {
  std::string out;
  out.reserve(10 + element_hex.size() * count);
  PutHex(out, 0x31);
  PutU32(out, count);
  for (uint32_t i = 0; i < count; ++i) out += element_hex;
  return out;
}

// Byte values (01 07) filling kMaxValue.
std::string OneByteValues() { return ListOf((kMaxValue - 5) / 2, "0107"); }

// Maps 32 deep, each holding one key "k" and the next; many of them in a List.
std::string NestedMaps() {
  std::string one;
  for (int i = 0; i < 32; ++i)
    one +=
        "32"
        "00000001"
        "01"
        "6b";  // Map(1){"k": ...
  one += "0107";
  const size_t one_bytes = one.size() / 2;
  return ListOf(static_cast<uint32_t>((kMaxValue - 5) / one_bytes), one);
}

// One Map with keys of 255 bytes, each with a Byte value.
std::string LongKeys() {
  const size_t entry = 1 + 255 + 2;
  const uint32_t count = static_cast<uint32_t>((kMaxValue - 5) / entry);
  std::string out;
  PutHex(out, 0x32);
  PutU32(out, count);
  for (uint32_t i = 0; i < count; ++i) {
    PutHex(out, 255);
    std::string key(255, 'k');
    key.replace(0, 8, fmt::format("{:08x}", i));  // distinct keys
    for (char ch : key) PutHex(out, static_cast<uint8_t>(ch));
    out += "0107";
  }
  return out;
}

// One String filling the frame: accepted and decoded whole.
std::string OneLongText() {
  const uint32_t length = kMaxValue - 5;
  std::string out;
  PutHex(out, 0x13);
  PutU32(out, length);
  out.append(size_t{length} * 2, '6');
  return out;
}

class HostileFramesTest : public FaultTest {
 protected:
  // Sends `value_hex` as request 500/20 and waits until the gateway has dealt
  // with it: `line` logged (count times in all) or, with no line, the
  // request counted. Then the connection is closed and a new session awaited.
  void SendAndReconnect(const std::string& value_hex, const std::string& line, int count) {
    collector_->Command("request 500 20 hex " + value_hex);
    ASSERT_TRUE(collector_->WaitFor(IsEvent("sent"), 60s, ++sent_)) << NotableLog();
    if (!line.empty()) {
      ASSERT_TRUE(WaitUntil(
          [&] { return static_cast<int>(MessagesStartingWith(line).size()) >= count; }, 60s))
          << NotableLog();
    } else {
      ASSERT_TRUE(
          WaitUntil([&] { return Counters()["server_request_500_20"] >= served_ + 1; }, 60s))
          << NotableLog();
      ++served_;
    }
    const int sessions = gateway_->CountMessage("data server session created");
    collector_->Command("close");
    ASSERT_TRUE(gateway_->WaitForMessage("data server session created", 60s, sessions + 1))
        << NotableLog();
  }

  int sent_ = 0;
  int served_ = 0;
};

TEST_F(HostileFramesTest, NoFrameBuildsMuchMoreThanItsBytesOrHoldsTheThread) {
  StartAndWaitForSession();
  // Steady senders, not flat out: every wait below reads the collector's
  // whole output again, which a flood would make grow without end.
  SendingSlaves slaves(gateway_->socket_path(), 2, 100, 900, 1000000000);
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s)) << NotableLog();
  const int64_t peak_before = PeakResidentKiB(GatewayPid());

  // 7.5 million empty texts (11 00): 14.3 MiB, refused by its length alone.
  {
    const std::string value = ListOf(7500000, "1100");
    const int sessions = gateway_->CountMessage("data server session created");
    collector_->Command("request 500 20 hex " + value);
    ASSERT_TRUE(gateway_->WaitForMessage("data server session created", 60s, sessions + 1))
        << NotableLog();
    ++sent_;
    const std::vector<std::string> refused =
        MessagesStartingWith("tavix protocol receive oversized frame (length: ");
    ASSERT_EQ(refused.size(), 1u) << NotableLog();
  }
  const int64_t peak_after_huge = PeakResidentKiB(GatewayPid());

  const std::string too_many = "error to decode tavix protocol packet (too many values)";
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"one-byte values", OneByteValues()},
      {"nested maps", NestedMaps()},
      {"long key lists", LongKeys()},
  };
  int refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.value.size() / 2, kMaxValue);
    SendAndReconnect(c.value, too_many, ++refusals);
  }
  // The largest frame that is decoded whole.
  SendAndReconnect(OneLongText(), "", 0);
  const int64_t peak_after = PeakResidentKiB(GatewayPid());

  EXPECT_TRUE(TransactionArrives(31337, 30s)) << NotableLog();
  slaves.Stop();
  std::cout << "hostile frames: peak RSS " << peak_before << " KiB before, " << peak_after_huge
            << " KiB after the 14.3 MiB frame, " << peak_after
            << " KiB after the largest accepted frames; longest slave write "
            << slaves.LongestWrite().count() << " ms over " << slaves.Sent() << " transactions\n";
  EXPECT_LT(slaves.LongestWrite(), kLongestAllowedWrite);
  if (kMemoryIsMeasurable) {
    // A frame's buffer (1 MiB), what its values may build and the slack of
    // the allocator and the slaves' own traffic.
    EXPECT_LT(peak_after - peak_before, 16 * 1024);
  }
}

}  // namespace
}  // namespace halvoren::testing
