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

// A transaction record whose Pack holds ten one-byte elements and then
// `txid` as the eleventh, where the gateway's layout has it.
Bytes TransactionWithTxid(uint32_t stream, uint64_t txid) {
  Bytes value = {0, 0, 0, 6, 11};
  for (int i = 0; i < 10; ++i) Append(value, {1, 5});
  value.push_back(8);
  for (int shift = 56; shift >= 0; shift -= 8) value.push_back(static_cast<uint8_t>(txid >> shift));
  return BuildRequestFrame(stream, stream, kCategoryAgentData, kMethodPutRawRecord, value);
}

TEST(TransactionCounterTest, ReadsEveryTxidInOrderWhateverTheCuts) {
  Bytes data;
  std::vector<uint64_t> txids;
  for (uint32_t i = 0; i < 100; ++i) {
    const uint64_t txid = 8000000000ULL + i * 7 + (i % 2 == 0 ? 0 : 0xff00000000000000ULL);
    txids.push_back(txid);
    Append(data, RecordFrame(2 + i, 7, 40));  // profile data: no txid taken from it
    Append(data, TransactionWithTxid(2 + i, txid));
  }
  // A transaction record too short for a txid: counted, none read.
  Append(data, RecordFrame(500, 6, 3));
  for (size_t largest : {size_t{1}, size_t{7}, size_t{64}, data.size()}) {
    SCOPED_TRACE(largest);
    std::mt19937 rng(static_cast<uint32_t>(largest));
    TransactionCounter counter(true);
    std::vector<uint64_t> read;
    size_t at = 0;
    while (at < data.size()) {
      const size_t n = std::min<size_t>(data.size() - at, 1 + rng() % largest);
      ASSERT_TRUE(counter.Feed({data.data() + at, n}));
      for (uint64_t txid : counter.TakeTxids()) read.push_back(txid);
      at += n;
    }
    EXPECT_EQ(counter.Transactions(), 101u);
    EXPECT_EQ(read, txids);
  }
}

TEST(TransactionCounterTest, KeepsNoTxidsUnlessAsked) {
  TransactionCounter counter;
  ASSERT_TRUE(counter.Feed(TransactionWithTxid(2, 42)));
  EXPECT_EQ(counter.Transactions(), 1u);
  EXPECT_TRUE(counter.TakeTxids().empty());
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
