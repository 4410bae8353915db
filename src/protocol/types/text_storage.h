// TextStorage: the process's record of every (kind, text) pair it has seen,
// handing out one shared TextRecord per pair until the data server asks for a
// reset. The Master owns the one instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "protocol/layer.h"
#include "protocol/types/text_record.h"

namespace halvoren::records {

using TextRecordPtr = std::shared_ptr<const TextRecord>;

// Makes a new record of `kind` holding a copy of `text` and its hash. Does
// not touch any storage.
TextRecordPtr newTextStorage(TextRecordType kind, std::string_view text);

// What a TextStorage keeps. A text whose record is larger than
// max_record_size could never be sent, so it is not kept (its record is
// still made and handed out). Beyond max_bytes (the texts plus a fixed
// bookkeeping cost per record) the oldest records are forgotten: a forgotten
// text is only made again the next time, with the same hash, and every
// record is sent whole each time anyway.
struct TextStorageLimits {
  size_t max_record_size = std::numeric_limits<size_t>::max();
  size_t max_bytes = std::numeric_limits<size_t>::max();
};

// Lookups are O(1) on average through a hash index on (kind, text); each text
// is held once in memory, inside its record, and a lookup that finds it copies
// nothing.
//
// Not synchronised: the gateway calls it from its one thread, and no call
// suspends, so each call is atomic with respect to the other tasks.
class TextStorage {
 public:
  explicit TextStorage(TextStorageLimits limits = {}) : limits_(limits) {}
  TextStorage(const TextStorage&) = delete;
  TextStorage& operator=(const TextStorage&) = delete;

  // The stored record whose kind is `kind` and whose text equals `text` byte
  // for byte, marked ServerKnown; when there is none, SetTextRecord(kind, text)
  // (or, for a text too large to send, a new record that is not kept).
  TextRecordPtr GetTextRecord(TextRecordType kind, std::string_view text);

  // Makes a new record with newTextStorage, stores it and returns it. A record
  // already stored for the same pair is replaced (those who hold it keep it),
  // so the storage never holds two records of one pair. The oldest records
  // are forgotten while the storage holds more than max_bytes.
  TextRecordPtr SetTextRecord(TextRecordType kind, std::string_view text);

  // Forgets every record. Records handed out earlier stay valid for whoever
  // holds them.
  void ResetTextStorage();

  // The number of stored records.
  size_t Size() const { return index_.size(); }
  // The bytes counted against max_bytes now.
  size_t Bytes() const { return bytes_; }
  // Records forgotten to stay within max_bytes, since the start.
  uint64_t Evicted() const { return evicted_; }

  // What one record of a text of `text_length` bytes counts against
  // max_bytes: the text and a fixed cost for its record and index entry.
  static size_t EntryBytes(size_t text_length) { return text_length + kEntryOverhead; }

 private:
  // The text of a key points into the text of the record it maps to.
  struct Key {
    TextRecordType kind;
    std::string_view text;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const noexcept;
  };

  static constexpr size_t kEntryOverhead = 128;

  // Forgets the oldest records until the storage is within max_bytes.
  void evict();

  TextStorageLimits limits_;
  std::unordered_map<Key, TextRecordPtr, KeyHash> index_;
  // Every record counted in bytes_, oldest first (a replaced record stays
  // here, uncounted in the index, until its turn comes).
  std::deque<TextRecordPtr> order_;
  size_t bytes_ = 0;
  uint64_t evicted_ = 0;
};

}  // namespace halvoren::records
