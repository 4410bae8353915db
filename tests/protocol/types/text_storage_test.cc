#include "protocol/types/text_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren::records {
namespace {

TEST(NewTextStorageTest, MakesARecordWithItsHashWithoutStoringIt) {
  const TextRecord r = newTextStorage(TextRecordTypeSql, "abc");
  EXPECT_EQ(r.RecordType, TextRecordTypeSql);
  EXPECT_EQ(r.Text, "abc");
  EXPECT_EQ(r.Hash, 891568578);
  EXPECT_FALSE(r.ServerKnown);
}

class TextStorageTest : public testing::Test {
 protected:
  TextStorage storage_;
};

TEST_F(TextStorageTest, StartsEmpty) { EXPECT_EQ(storage_.Size(), 0u); }

TEST_F(TextStorageTest, SameTextSameKindGivesTheSameRecord) {
  const TextRecord& first = storage_.GetTextRecord(TextRecordTypeSql, "select 1");
  EXPECT_FALSE(first.ServerKnown);
  // A text equal byte for byte but held elsewhere finds the stored record.
  const std::string again = std::string("select ") + "1";
  const TextRecord& second = storage_.GetTextRecord(TextRecordTypeSql, again);
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(second.Hash, TextHash("select 1"));
  EXPECT_TRUE(first.ServerKnown);
  EXPECT_EQ(storage_.Size(), 1u);
}

TEST_F(TextStorageTest, SameTextOtherKindGivesAnotherRecordWithTheSameHash) {
  const TextRecord& sql = storage_.GetTextRecord(TextRecordTypeSql, "abc");
  const TextRecord& msg = storage_.GetTextRecord(TextRecordTypeEventDetailMsg, "abc");
  EXPECT_NE(&sql, &msg);
  EXPECT_EQ(sql.RecordType, TextRecordTypeSql);
  EXPECT_EQ(msg.RecordType, TextRecordTypeEventDetailMsg);
  EXPECT_EQ(sql.Hash, msg.Hash);
  EXPECT_EQ(storage_.Size(), 2u);
  EXPECT_FALSE(sql.ServerKnown);
  EXPECT_FALSE(msg.ServerKnown);
}

TEST_F(TextStorageTest, TextsThatDifferInAnyByteAreDistinct) {
  // Around the eight-byte steps of the index's hash too: a difference in the
  // last byte of a step, in the first byte after one, in a zero tail byte.
  const std::string texts[] = {"",
                               "a",
                               "A",
                               "a ",
                               std::string("a\0", 2),
                               "ab",
                               "ba",
                               "abcdefgh",
                               "abcdefgH",
                               "abcdefghi",
                               "abcdefghI",
                               std::string("abcdefgh\0", 9),
                               "abcdefg",
                               "bbcdefghi",
                               "12345678abcdefgh",
                               "12345678abcdefgi"};
  for (const std::string& t : texts) storage_.GetTextRecord(TextRecordTypeMethod, t);
  EXPECT_EQ(storage_.Size(), std::size(texts));
  for (const std::string& t : texts) {
    EXPECT_EQ(storage_.GetTextRecord(TextRecordTypeMethod, t).Text, t);
  }
  EXPECT_EQ(storage_.Size(), std::size(texts));
}

TEST_F(TextStorageTest, EmptyTextIsARecordOfItsOwn) {
  const TextRecord& r = storage_.GetTextRecord(TextRecordTypeSql, "");
  EXPECT_EQ(r.Text, "");
  EXPECT_EQ(r.Hash, 0);
  EXPECT_EQ(&storage_.GetTextRecord(TextRecordTypeSql, ""), &r);
  EXPECT_EQ(storage_.Size(), 1u);
}

TEST_F(TextStorageTest, ResetForgetsEveryRecord) {
  const TextRecord& before = storage_.GetTextRecord(TextRecordTypeSql, "select * from t");
  const int32_t hash = before.Hash;
  storage_.GetTextRecord(TextRecordTypeSql, "select * from t");
  EXPECT_TRUE(before.ServerKnown);
  storage_.GetTextRecord(TextRecordTypeUserId, "bob");
  storage_.ResetTextStorage();
  EXPECT_EQ(storage_.Size(), 0u);
  EXPECT_EQ(storage_.Bytes(), 0u);

  const TextRecord& after = storage_.GetTextRecord(TextRecordTypeSql, "select * from t");
  EXPECT_EQ(after.Hash, hash);
  EXPECT_FALSE(after.ServerKnown);  // made anew
  EXPECT_EQ(storage_.Size(), 1u);
}

TEST_F(TextStorageTest, SetTextRecordReplacesTheRecordOfThePair) {
  storage_.GetTextRecord(TextRecordTypeSql, "x");
  storage_.GetTextRecord(TextRecordTypeSql, "x");  // now ServerKnown
  const TextRecord& replaced = storage_.SetTextRecord(TextRecordTypeSql, "x");
  EXPECT_FALSE(replaced.ServerKnown);
  EXPECT_EQ(storage_.Size(), 1u);
  EXPECT_EQ(&storage_.GetTextRecord(TextRecordTypeSql, "x"), &replaced);
}

// The text passed in may be the text of the very record the storage drops.
TEST_F(TextStorageTest, SetTextRecordWithTheTextOfTheRecordItReplaces) {
  const TextRecord& stored = storage_.GetTextRecord(TextRecordTypeSql, "select 2");
  const TextRecord& replaced = storage_.SetTextRecord(TextRecordTypeSql, stored.Text);
  EXPECT_EQ(replaced.Text, "select 2");
  EXPECT_EQ(&storage_.GetTextRecord(TextRecordTypeSql, "select 2"), &replaced);
  EXPECT_EQ(storage_.Size(), 1u);
}

// Enough texts for the index to grow several times; each found again with its
// own record, the records staying where they are while the index grows.
TEST_F(TextStorageTest, ManyTextsEachStoredOnce) {
  constexpr int kTexts = 1000;
  std::vector<const TextRecord*> records;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kTexts; ++i) {
      const std::string text = "text " + std::to_string(i);
      const TextRecord& r = storage_.GetTextRecord(TextRecordType(i % 13), text);
      ASSERT_EQ(r.Text, text);
      ASSERT_EQ(r.RecordType, TextRecordType(i % 13));
      ASSERT_EQ(r.ServerKnown, round == 1);
      if (round == 0) {
        records.push_back(&r);
      } else {
        ASSERT_EQ(&r, records[static_cast<size_t>(i)]);
      }
    }
  }
  EXPECT_EQ(storage_.Size(), size_t{kTexts});
}

// The bounded storage: only texts whose record fits, and at most max_bytes.
TEST(BoundedTextStorageTest, ATextTooLargeToSendIsHandedOutButNotKept) {
  TextStorage storage(TextStorageLimits{.max_record_size = 100});
  const size_t fits = 100 - TextRecordSize(TextRecordTypeMethod, 0);
  const TextRecord& kept = storage.GetTextRecord(TextRecordTypeMethod, std::string(fits, 'k'));
  EXPECT_EQ(storage.Size(), 1u);
  EXPECT_EQ(&storage.GetTextRecord(TextRecordTypeMethod, std::string(fits, 'k')), &kept);

  const std::string big(fits + 1, 'b');
  const TextRecord& first = storage.GetTextRecord(TextRecordTypeMethod, big);
  EXPECT_EQ(first.Text, big);
  EXPECT_EQ(first.Hash, TextHash(big));
  const TextRecord& second = storage.GetTextRecord(TextRecordTypeMethod, big);
  EXPECT_FALSE(second.ServerKnown);  // made again, never stored
  EXPECT_EQ(second.Hash, TextHash(big));
  EXPECT_EQ(storage.Size(), 1u);
  EXPECT_EQ(kept.Text, std::string(fits, 'k'));
  // The length field cuts a kind 9 text to 255 bytes, so a long one fits a
  // record of 300.
  TextStorage wider(TextStorageLimits{.max_record_size = 300});
  wider.GetTextRecord(TextRecordTypeUserId, std::string(1000, 'u'));
  EXPECT_EQ(wider.Size(), 1u);
}

TEST(BoundedTextStorageTest, ForgetsTheOldestTextsBeyondItsBytes) {
  const size_t entry = TextStorage::EntryBytes(10);
  TextStorage storage(TextStorageLimits{.max_bytes = 3 * entry});
  std::vector<const TextRecord*> records;
  for (int i = 0; i < 5; ++i) {
    records.push_back(
        &storage.GetTextRecord(TextRecordTypeSql, "text " + std::to_string(10000 + i)));
  }
  EXPECT_EQ(storage.Size(), 3u);
  EXPECT_EQ(storage.Bytes(), 3 * entry);
  EXPECT_EQ(storage.Evicted(), 2u);
  // The newest are found again; the oldest is made anew with the same hash.
  EXPECT_EQ(&storage.GetTextRecord(TextRecordTypeSql, "text 10004"), records[4]);
  EXPECT_EQ(&storage.GetTextRecord(TextRecordTypeSql, "text 10002"), records[2]);
  const TextRecord& again = storage.GetTextRecord(TextRecordTypeSql, "text 10000");
  EXPECT_FALSE(again.ServerKnown);
  EXPECT_EQ(again.Hash, TextHash("text 10000"));
  EXPECT_EQ(storage.Size(), 3u);
  EXPECT_EQ(storage.Evicted(), 3u);
  // "text 10002" went with that; the later ones are still found.
  EXPECT_TRUE(storage.GetTextRecord(TextRecordTypeSql, "text 10003").ServerKnown);
  EXPECT_TRUE(storage.GetTextRecord(TextRecordTypeSql, "text 10004").ServerKnown);

  storage.ResetTextStorage();
  EXPECT_EQ(storage.Size(), 0u);
  EXPECT_EQ(storage.Bytes(), 0u);
}

// A record whose own bytes are over the limit is handed out whole and forgotten.
TEST(BoundedTextStorageTest, ARecordLargerThanTheWholeStorageIsHandedOutAndForgotten) {
  TextStorage storage(TextStorageLimits{.max_bytes = TextStorage::EntryBytes(4)});
  storage.GetTextRecord(TextRecordTypeSql, "abcd");
  const TextRecord& large = storage.GetTextRecord(TextRecordTypeSql, "abcde");
  EXPECT_EQ(large.Text, "abcde");
  EXPECT_EQ(large.Hash, TextHash("abcde"));
  EXPECT_EQ(storage.Size(), 0u);
  EXPECT_EQ(storage.Bytes(), 0u);
  EXPECT_EQ(storage.Evicted(), 2u);
}

TEST(BoundedTextStorageTest, AReplacedRecordStillCountsUntilItsTurn) {
  const size_t entry = TextStorage::EntryBytes(1);
  TextStorage storage(TextStorageLimits{.max_bytes = 2 * entry});
  storage.SetTextRecord(TextRecordTypeSql, "a");
  const TextRecord& replaced = storage.SetTextRecord(TextRecordTypeSql, "a");
  EXPECT_EQ(storage.Size(), 1u);
  EXPECT_EQ(storage.Bytes(), 2 * entry);
  // One more: the first (already replaced) record goes, the pair stays.
  storage.SetTextRecord(TextRecordTypeSql, "b");
  EXPECT_EQ(storage.Bytes(), 2 * entry);
  EXPECT_EQ(storage.Evicted(), 0u);
  EXPECT_EQ(&storage.GetTextRecord(TextRecordTypeSql, "a"), &replaced);
  EXPECT_EQ(storage.Size(), 2u);
}

// Records leave the index oldest first while others come and go, many times
// around the index: every stored text is found, and one that left is not.
TEST(BoundedTextStorageTest, EvictionKeepsTheIndexWhole) {
  constexpr size_t kKept = 40;
  TextStorage storage(TextStorageLimits{.max_bytes = kKept * TextStorage::EntryBytes(8)});
  for (int i = 0; i < 2000; ++i) {
    storage.GetTextRecord(TextRecordTypeSql, "t" + std::to_string(1000000 + i));
    if (i % 97 != 0) continue;
    for (int j = 0; j <= i; ++j) {
      const bool stored = j > i - static_cast<int>(kKept);
      // Looking a text up stores it when it was gone: so only ask for the
      // stored ones, and count them.
      if (!stored) continue;
      ASSERT_TRUE(
          storage.GetTextRecord(TextRecordTypeSql, "t" + std::to_string(1000000 + j)).ServerKnown)
          << i << " " << j;
    }
    ASSERT_EQ(storage.Size(), std::min<size_t>(kKept, static_cast<size_t>(i) + 1));
  }
  EXPECT_EQ(storage.Evicted(), 2000 - kKept);
  EXPECT_FALSE(storage.GetTextRecord(TextRecordTypeSql, "t1000000").ServerKnown);
}

}  // namespace
}  // namespace halvoren::records
