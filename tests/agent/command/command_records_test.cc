// The requests of the slave commands, built into a batch without a socket:
// the frames' bytes, their stream ids, and what the batch counts (frames,
// transactions, requests left out for their size).
#include "agent/command/command_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/command/end_transaction.h"
#include "protocol/request_batch.h"
#include "protocol/types/text_storage.h"
#include "protocol/types/transaction.h"
#include "support/command_records.h"
#include "support/sample_profile.h"
#include "support/sent_requests.h"
#include "support/stream_ids.h"
#include "support/wire_values.h"

namespace halvoren::agent::command {
namespace {

using ::halvoren::testing::CountingStreamIds;
using ::halvoren::testing::HexOf;
using ::halvoren::testing::kEmptyProfileHex;
using ::halvoren::testing::ParseFrames;
using ::halvoren::testing::ParseRequests;
using ::halvoren::testing::PeerFrame;
using ::halvoren::testing::RecordKind;
using ::halvoren::testing::SampleTransactionHex;
using ::halvoren::testing::SentRequest;
using ::halvoren::testing::TextRecordHex;

class CommandRecordsTest : public ::testing::Test {
 protected:
  // Parses the batch anew on each call, so the result follows later appends and starts over once
  // Take has emptied the batch.
  std::vector<SentRequest> Requests() const { return ParseRequests(batch_.Bytes().Bytes()); }
  std::vector<PeerFrame> Frames() const { return ParseFrames(batch_.Bytes().Bytes()); }

  // Declared before batch_, which is constructed with it. GoogleTest builds a new fixture for each
  // test, so the stream ids start at 1 every time.
  CountingStreamIds ids_;
  protocol::RequestBatch batch_{ids_};
  records::TextStorage texts_;
};

TEST_F(CommandRecordsTest, ATextRecordIsAppendedEveryTimeAndStoredOnce) {
  const int32_t first = AppendTextRecord(texts_, 2, "select 1", batch_);
  const int32_t again = AppendTextRecord(texts_, 2, "select 1", batch_);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first, records::newTextStorage(2, "select 1").Hash);
  ASSERT_EQ(batch_.Frames(), 2u);
  const std::vector<PeerFrame> frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  const std::string record = TextRecordHex(2, "select 1");
  // The whole first frame: length (flag, stream id, envelope header and the
  // record's 19 bytes), flag, stream id 1, then the envelope (request id 1,
  // timeout 4000, 722/1) and the text record's typed form.
  ASSERT_EQ(record.size(), 19 * 3 - 1);
  // 0x24 is 36: 1 flag byte, 4 of stream id, 12 of envelope and 19 of record, without the 4 bytes
  // of the length itself. A byte prints as two digits and a blank, so 3 * 21 characters cover the
  // 21 bytes before the record.
  EXPECT_EQ(HexOf(batch_.Bytes()).substr(0, 3 * 21 + record.size()),
            "00 00 00 24 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 02 D2 01 " + record);
  for (size_t i = 0; i < frames.size(); ++i) {
    // Stream ids run 1, 2 although both frames carry the same record bytes.
    EXPECT_EQ(frames[i].stream_id, i + 1);
    EXPECT_EQ(HexOf(Requests()[i].value), record);
  }
  EXPECT_EQ(batch_.Transactions(), 0u);
  EXPECT_TRUE(batch_.Refused().empty());
}

TEST_F(CommandRecordsTest, TheGcRecordsGoOutInOrderWithGenerationsNamedByPosition) {
  const int64_t generations[] = {5, 7};
  AppendGCRecords(300, 4, generations, batch_);
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(batch_.Frames(), 3u);
  for (const SentRequest& r : sent) {
    EXPECT_EQ(r.category, 722);
    EXPECT_EQ(r.method, 2);
  }
  // 01 2C is 300, the first argument, in big-endian order; the 04 of the next record is the
  // second.
  EXPECT_EQ(HexOf(sent[0].value), "00 00 00 11 01 2C");
  EXPECT_EQ(HexOf(sent[1].value), "00 00 00 12 04");
  // The names follow the place in the list, not the value: their last bytes run 30, 31, while the
  // entries end in the generations passed in, 05 and 07.
  EXPECT_EQ(HexOf(sent[2].value),
            "00 00 00 13 02 "
            "10 02 0C 47 65 6E 65 72 61 74 69 6F 6E 20 30 01 05 "
            "10 02 0C 47 65 6E 65 72 61 74 69 6F 6E 20 31 01 07");
}

TEST_F(CommandRecordsTest, ARequestOverTheLimitIsLeftOutAndNoted) {
  // A text of the 4-byte length kind, too long for one request.
  AppendTextRecord(texts_, 2, "select 1", batch_);
  // Placed between two short texts, to show that a refused request neither stops the ones after it
  // nor disturbs the frames already in the batch.
  const std::string huge(9000, 'q');
  AppendTextRecord(texts_, 2, huge, batch_);
  AppendTextRecord(texts_, 2, "select 2", batch_);
  EXPECT_EQ(batch_.Frames(), 2u);
  ASSERT_EQ(batch_.Refused().size(), 1u);
  EXPECT_EQ(batch_.Refused()[0].category, 722);
  EXPECT_EQ(batch_.Refused()[0].method, 1);
  const std::vector<PeerFrame> frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].stream_id, 1u);
  EXPECT_EQ(frames[1].stream_id, 3u) << "the refused request used its id";

  // Taking the frames empties the batch (the notes too); ids go on.
  const protocol::FrameBatch taken = batch_.Take();
  EXPECT_EQ(taken.frames, 2u);
  // A frame's length leaves out its own 4-byte length field, so two frames take 2 * 4 = 8 bytes
  // more than their lengths add up to.
  EXPECT_EQ(taken.bytes.Size(), frames[0].length + frames[1].length + 8);
  EXPECT_TRUE(batch_.Empty());
  EXPECT_TRUE(batch_.Refused().empty());
  AppendTextRecord(texts_, 2, "select 3", batch_);
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0].stream_id, 4u);
}

// Runs BuildEndTransaction over the base fixture's text storage and batch, so a test reads what
// was built through Requests() even when the build throws.
class EndTransactionBuildTest : public CommandRecordsTest {
 protected:
  EndTransactionBuilt Build(const std::string& json) {
    // simdjson may read past the end of its input, so the text is parsed from a padded copy. Being
    // a member, the copy outlives the call and stays in place until the next Build replaces it.
    param_ = simdjson::padded_string(json);
    // The view has the length of the JSON alone; the padding lies behind it and is not part of the
    // text.
    return BuildEndTransaction(
        parser_, utils::JsonText::Padded(std::string_view(param_.data(), json.size())), scratch_,
        texts_, batch_);
  }

  simdjson::dom::parser parser_;
  simdjson::padded_string param_;
  profile::Data scratch_;
};

TEST_F(EndTransactionBuildTest, TextsThenProfileThenTheTransactionCountedOnce) {
  const EndTransactionBuilt built = Build(::halvoren::testing::SampleEndTransaction());
  EXPECT_TRUE(built.valid_json);
  EXPECT_TRUE(built.transaction_appended);
  const std::vector<SentRequest> sent = Requests();
  // Three requests mean at least one text before the profile and the transaction, so the loop
  // below cannot pass without checking anything. It also keeps size() - 2 from wrapping around.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(batch_.Frames(), sent.size());
  EXPECT_EQ(batch_.Transactions(), 1u);
  for (size_t i = 0; i + 2 < sent.size(); ++i) EXPECT_EQ(sent[i].method, 1) << "text " << i;
  // The profile and the transaction share method 2, so the record kind has to tell them apart: 7
  // must come before 6.
  EXPECT_EQ(sent[sent.size() - 2].method, 2);
  EXPECT_EQ(RecordKind(sent[sent.size() - 2]), 7u);
  EXPECT_EQ(sent.back().method, 2);
  EXPECT_EQ(RecordKind(sent.back()), 6u);
}

TEST_F(EndTransactionBuildTest, TheTransactionRecordHoldsTheParameterFields) {
  Build(R"({"transaction":{"txid":77,"elapsed":120,"service_hash":5,)"
        R"("client_address":"10.0.0.1","guid":"g-1"}})");
  const std::vector<SentRequest> sent = Requests();
  // Nothing in this parameter calls for a text record, which leaves the profile and the
  // transaction.
  ASSERT_EQ(sent.size(), 2u);
  // No profiler: an empty profile (kind 7, Int64 0, Int 0, an empty Pack).
  EXPECT_EQ(HexOf(sent[0].value), kEmptyProfileHex);
  EXPECT_EQ(HexOf(sent[1].value), SampleTransactionHex());
}

// A parameter that cannot be parsed gives the same two frames as one without a profiler, and still
// counts as a transaction. The valid_json flag is what tells the caller of the bad input.
TEST_F(EndTransactionBuildTest, InvalidJsonStillSendsZeroRecords) {
  const EndTransactionBuilt built = Build("{not json");
  EXPECT_FALSE(built.valid_json);
  EXPECT_TRUE(built.transaction_appended);
  EXPECT_EQ(batch_.Frames(), 2u);
  EXPECT_EQ(batch_.Transactions(), 1u);
}

TEST_F(EndTransactionBuildTest, AnUndecodableEntryKeepsTheTextsBeforeItOnly) {
  // The first entry is complete and yields one text request; the entry of type 160 is the one the
  // decoder rejects.
  const std::string param =
      R"({"transaction":{"txid":1},"profiler":{"profiles":[)"
      R"({"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"elapsed_time":1,)"
      R"("elapsed_cpu":1,"query":"select 1","format":"format","params":[],"db":1,)"
      R"("host":"db.local","port":5432,"method":1,"error_hash":0},)"
      R"({"type":160,"index":2}]}})";
  // The text is appended while the entries are decoded, ahead of the profile and the transaction,
  // so it is already in the batch when the failure is thrown and those two never follow.
  EXPECT_THROW(Build(param), Failure);
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, 1);
  EXPECT_EQ(batch_.Transactions(), 0u);
}

TEST_F(EndTransactionBuildTest, AnOversizedProfileIsLeftOutAndTheTransactionStays) {
  std::string entries;
  // The message is 24 bytes long and travels inside the profile, not as a text record: 300 entries
  // hold 7200 bytes of message before their other fields are added.
  for (int i = 0; i < 300; ++i) {
    if (i) entries += ',';
    entries += R"({"type":80,"index":)" + std::to_string(i) +
               R"(,"parent_index":0,"start_time":1,"start_cpu":1,"elapsed_time":1,)"
               R"("elapsed_cpu":1,"message":"a message of some length"})";
  }
  const EndTransactionBuilt built =
      Build(R"({"transaction":{"txid":9},"profiler":{"profiles":[)" + entries + "]}}");
  EXPECT_TRUE(built.transaction_appended);
  ASSERT_EQ(batch_.Refused().size(), 1u);
  EXPECT_EQ(batch_.Refused()[0].method, 2);
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The refused request had method 2 as well, so the kind proves that the profile was left out and
  // the transaction was sent.
  EXPECT_EQ(RecordKind(sent[0]), 6u);
  EXPECT_EQ(batch_.Transactions(), 1u);
}

}  // namespace
}  // namespace halvoren::agent::command
