// The counting mode finds every transaction record and nothing else,
// wherever the reads cut the stream, and refuses the frames the printing
// mode refuses.
#include "collector/transaction_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "collector/frames.h"
#include "collector/tests/test_util.h"

namespace halvoren::collector {
namespace {

using testing::Bytes;
using testing::FromHex;

// A record request (category 722, method 2) whose value starts with the
// 4-byte record kind, as the gateway sends transaction (6) and profile
// data (7) records.
Bytes RecordFrame(uint32_t stream, uint32_t kind, size_t body_size) {
  Bytes value = {0, 0, 0, static_cast<uint8_t>(kind)};
  value.resize(4 + body_size, 0x06);  // bytes that look like a kind
  return BuildRequestFrame(stream, stream, kCategoryAgentData, kMethodPutRawRecord, value);
}

void Append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

// A gateway's stream after the session: transactions among the frames that
// are not, some of which share a prefix with a transaction record.
Bytes Stream(int transactions) {
  Bytes out;
  for (int i = 0; i < transactions; ++i) {
    const auto stream = static_cast<uint32_t>(2 + i);
    Append(out, RecordFrame(stream, 7, 300 + i % 50));  // profile data
    // A text record (method 1), a record of kind 6 under another method,
    // and a response whose bytes after the request id read like a record.
    Append(out, BuildRequestFrame(stream, stream, kCategoryAgentData, kMethodPutRecord,
                                  FromHex("01 2e 02 00 00 00 01")));
    Append(out, BuildRequestFrame(stream, stream, kCategoryAgentData, 3, FromHex("00 00 00 06")));
    Append(out, BuildResponseFrame(stream, stream, 1, FromHex("00 00 00 02 d2 02 00 00 00 06")));
    if (i % 3 == 0) Append(out, FromHex("00 00 00 01 01"));  // keep-alive
    Append(out, RecordFrame(stream, 6, static_cast<size_t>(i % 4) * 900));
  }
  // A transaction record cut before its kind is no transaction record.
  Append(out, BuildRequestFrame(99, 99, kCategoryAgentData, kMethodPutRawRecord, FromHex("00 00")));
  return out;
}

TEST(TransactionCounterTest, CountsEveryTransactionRecordWhateverTheCuts) {
  const Bytes data = Stream(200);
  for (size_t largest : {size_t{1}, size_t{3}, size_t{25}, size_t{700}, data.size()}) {
    SCOPED_TRACE(largest);
    std::mt19937 rng(static_cast<uint32_t>(largest));
    TransactionCounter counter;
    size_t at = 0;
    while (at < data.size()) {
      const size_t n = std::min<size_t>(data.size() - at, 1 + rng() % largest);
      ASSERT_TRUE(counter.Feed({data.data() + at, n}));
      at += n;
    }
    EXPECT_EQ(counter.Transactions(), 200u);
    EXPECT_EQ(counter.Error(), "");
  }
}

TEST(TransactionCounterTest, AFrameCutShortIsNotCountedUntilItsKindArrives) {
  const Bytes frame = RecordFrame(2, 6, 10);
  TransactionCounter counter;
  // Length, flag, stream id and envelope: 4 + 1 + 4 + 12 bytes; then the kind.
  ASSERT_TRUE(counter.Feed({frame.data(), 24}));
  EXPECT_EQ(counter.Transactions(), 0u);
  ASSERT_TRUE(counter.Feed({frame.data() + 24, frame.size() - 24}));
  EXPECT_EQ(counter.Transactions(), 1u);
}

TEST(TransactionCounterTest, RefusesTheFramesThatClosePrintingConnections) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {"empty frame", FromHex("00 00 00 00"), "empty frame"},
      {"over 16 MiB", FromHex("01 00 00 01 00"),
       "frame of 16777217 bytes refused (limit 16777216)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionCounter counter;
    Bytes data = RecordFrame(2, 6, 5);
    Append(data, c.bytes);
    Append(data, RecordFrame(3, 6, 5));
    EXPECT_FALSE(counter.Feed(data));
    EXPECT_EQ(counter.Error(), c.error);
    EXPECT_EQ(counter.Transactions(), 1u);  // the one before, none after
    EXPECT_FALSE(counter.Feed(RecordFrame(4, 6, 5)));
    EXPECT_EQ(counter.Transactions(), 1u);
  }
}

}  // namespace
}  // namespace halvoren::collector
