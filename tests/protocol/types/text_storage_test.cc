#include "protocol/types/text_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren::records {
namespace {

TEST(NewTextStorageTest, MakesARecordWithItsHashWithoutStoringIt) {
  const TextRecordPtr r = newTextStorage(TextRecordTypeSql, "abc");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->RecordType, TextRecordTypeSql);
  EXPECT_EQ(r->Text, "abc");
  EXPECT_EQ(r->Hash, 891568578);
  EXPECT_FALSE(r->ServerKnown);
}

class TextStorageTest : public testing::Test {
 protected:
  TextStorage storage_;
};

TEST_F(TextStorageTest, StartsEmpty) { EXPECT_EQ(storage_.Size(), 0u); }

TEST_F(TextStorageTest, SameTextSameKindGivesTheSameRecord) {
  const TextRecordPtr first = storage_.GetTextRecord(TextRecordTypeSql, "select 1");
  EXPECT_FALSE(first->ServerKnown);
  // A text equal byte for byte but held elsewhere finds the stored record.
  const std::string again = std::string("select ") + "1";
  const TextRecordPtr second = storage_.GetTextRecord(TextRecordTypeSql, again);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->Hash, TextHash("select 1"));
  EXPECT_TRUE(first->ServerKnown);
  EXPECT_EQ(storage_.Size(), 1u);
}

TEST_F(TextStorageTest, SameTextOtherKindGivesAnotherRecordWithTheSameHash) {
  const TextRecordPtr sql = storage_.GetTextRecord(TextRecordTypeSql, "abc");
  const TextRecordPtr msg = storage_.GetTextRecord(TextRecordTypeEventDetailMsg, "abc");
  EXPECT_NE(sql, msg);
  EXPECT_EQ(sql->RecordType, TextRecordTypeSql);
  EXPECT_EQ(msg->RecordType, TextRecordTypeEventDetailMsg);
  EXPECT_EQ(sql->Hash, msg->Hash);
  EXPECT_EQ(storage_.Size(), 2u);
  EXPECT_FALSE(sql->ServerKnown);
  EXPECT_FALSE(msg->ServerKnown);
}

TEST_F(TextStorageTest, TextsThatDifferInAnyByteAreDistinct) {
  const std::string texts[] = {"", "a", "A", "a ", std::string("a\0", 2), "ab", "ba"};
  for (const std::string& t : texts) storage_.GetTextRecord(TextRecordTypeMethod, t);
  EXPECT_EQ(storage_.Size(), std::size(texts));
  for (const std::string& t : texts) {
    EXPECT_EQ(storage_.GetTextRecord(TextRecordTypeMethod, t)->Text, t);
  }
  EXPECT_EQ(storage_.Size(), std::size(texts));
}

TEST_F(TextStorageTest, EmptyTextIsARecordOfItsOwn) {
  const TextRecordPtr r = storage_.GetTextRecord(TextRecordTypeSql, "");
  EXPECT_EQ(r->Text, "");
  EXPECT_EQ(r->Hash, 0);
  EXPECT_EQ(storage_.GetTextRecord(TextRecordTypeSql, ""), r);
  EXPECT_EQ(storage_.Size(), 1u);
}

TEST_F(TextStorageTest, ResetEmptiesButHandedOutRecordsStayValid) {
  const TextRecordPtr before = storage_.GetTextRecord(TextRecordTypeSql, "select * from t");
  storage_.GetTextRecord(TextRecordTypeUserId, "bob");
  storage_.ResetTextStorage();
  EXPECT_EQ(storage_.Size(), 0u);

  // Still readable (the sanitizer build catches a dangling record).
  EXPECT_EQ(before->Text, "select * from t");
  EXPECT_EQ(before->RecordType, TextRecordTypeSql);

  const TextRecordPtr after = storage_.GetTextRecord(TextRecordTypeSql, "select * from t");
  EXPECT_NE(after, before);
  EXPECT_EQ(after->Hash, before->Hash);
  EXPECT_FALSE(after->ServerKnown);
  EXPECT_EQ(storage_.Size(), 1u);
}

TEST_F(TextStorageTest, SetTextRecordReplacesTheRecordOfThePair) {
  const TextRecordPtr first = storage_.GetTextRecord(TextRecordTypeSql, "x");
  const TextRecordPtr replaced = storage_.SetTextRecord(TextRecordTypeSql, "x");
  EXPECT_NE(replaced, first);
  EXPECT_EQ(storage_.Size(), 1u);
  EXPECT_EQ(storage_.GetTextRecord(TextRecordTypeSql, "x"), replaced);
  EXPECT_EQ(first->Text, "x");
}

// The text passed in may be the text of the very record the storage drops
// (held by nobody else).
TEST_F(TextStorageTest, SetTextRecordWithTheTextOfTheRecordItReplaces) {
  const TextRecord* stored = storage_.GetTextRecord(TextRecordTypeSql, "select 2").get();
  const TextRecordPtr replaced = storage_.SetTextRecord(TextRecordTypeSql, stored->Text);
  EXPECT_EQ(replaced->Text, "select 2");
  EXPECT_EQ(storage_.GetTextRecord(TextRecordTypeSql, "select 2"), replaced);
  EXPECT_EQ(storage_.Size(), 1u);
}

TEST_F(TextStorageTest, ManyTextsEachStoredOnce) {
  constexpr int kTexts = 1000;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kTexts; ++i) {
      const std::string text = "text " + std::to_string(i);
      const TextRecordPtr r = storage_.GetTextRecord(TextRecordType(i % 13), text);
      ASSERT_EQ(r->Text, text);
      ASSERT_EQ(r->RecordType, TextRecordType(i % 13));
      ASSERT_EQ(r->ServerKnown, round == 1);
    }
  }
  EXPECT_EQ(storage_.Size(), size_t{kTexts});
}

// The bounded storage: only texts whose record fits, and at most max_bytes.
TEST(BoundedTextStorageTest, ATextTooLargeToSendIsHandedOutButNotKept) {
  TextStorage storage(TextStorageLimits{.max_record_size = 100});
  const size_t fits = 100 - TextRecordSize(TextRecordTypeMethod, 0);
  const TextRecordPtr kept = storage.GetTextRecord(TextRecordTypeMethod, std::string(fits, 'k'));
  EXPECT_EQ(storage.Size(), 1u);
  EXPECT_EQ(storage.GetTextRecord(TextRecordTypeMethod, std::string(fits, 'k')), kept);

  const std::string big(fits + 1, 'b');
  const TextRecordPtr first = storage.GetTextRecord(TextRecordTypeMethod, big);
  EXPECT_EQ(first->Text, big);
  EXPECT_EQ(first->Hash, TextHash(big));
  const TextRecordPtr second = storage.GetTextRecord(TextRecordTypeMethod, big);
  EXPECT_NE(second, first);  // made again, never stored
  EXPECT_EQ(second->Hash, first->Hash);
  EXPECT_EQ(storage.Size(), 1u);
  // The length field cuts a kind 9 text to 255 bytes, so a long one fits a
  // record of 300.
  TextStorage wider(TextStorageLimits{.max_record_size = 300});
  wider.GetTextRecord(TextRecordTypeUserId, std::string(1000, 'u'));
  EXPECT_EQ(wider.Size(), 1u);
}

TEST(BoundedTextStorageTest, ForgetsTheOldestTextsBeyondItsBytes) {
  const size_t entry = TextStorage::EntryBytes(10);
  TextStorage storage(TextStorageLimits{.max_bytes = 3 * entry});
  std::vector<TextRecordPtr> records;
  for (int i = 0; i < 5; ++i) {
    records.push_back(
        storage.GetTextRecord(TextRecordTypeSql, "text " + std::to_string(10000 + i)));
  }
  EXPECT_EQ(storage.Size(), 3u);
  EXPECT_EQ(storage.Bytes(), 3 * entry);
  EXPECT_EQ(storage.Evicted(), 2u);
  // The newest are found again; the oldest is made anew with the same hash.
  EXPECT_EQ(storage.GetTextRecord(TextRecordTypeSql, "text 10004"), records[4]);
  const TextRecordPtr again = storage.GetTextRecord(TextRecordTypeSql, "text 10000");
  EXPECT_NE(again, records[0]);
  EXPECT_EQ(again->Hash, records[0]->Hash);
  EXPECT_EQ(storage.Size(), 3u);
  EXPECT_EQ(storage.Evicted(), 3u);

  storage.ResetTextStorage();
  EXPECT_EQ(storage.Size(), 0u);
  EXPECT_EQ(storage.Bytes(), 0u);
}

TEST(BoundedTextStorageTest, AReplacedRecordStillCountsUntilItsTurn) {
  const size_t entry = TextStorage::EntryBytes(1);
  TextStorage storage(TextStorageLimits{.max_bytes = 2 * entry});
  storage.SetTextRecord(TextRecordTypeSql, "a");
  const TextRecordPtr replaced = storage.SetTextRecord(TextRecordTypeSql, "a");
  EXPECT_EQ(storage.Size(), 1u);
  EXPECT_EQ(storage.Bytes(), 2 * entry);
  // One more: the first (already replaced) record goes, the pair stays.
  storage.SetTextRecord(TextRecordTypeSql, "b");
  EXPECT_EQ(storage.Bytes(), 2 * entry);
  EXPECT_EQ(storage.GetTextRecord(TextRecordTypeSql, "a"), replaced);
  EXPECT_EQ(storage.Size(), 2u);
}

}  // namespace
}  // namespace halvoren::records
