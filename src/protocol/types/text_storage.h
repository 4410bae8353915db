// TextStorage: the process's record of every (kind, text) pair it has seen,
// handing out one stored TextRecord per pair until the data server asks for
// a reset. The Master owns the one instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string_view>
#include <vector>

#include "protocol/layer.h"
#include "protocol/types/text_record.h"

namespace halvoren::records {

// Makes a new record of `kind` holding a copy of `text` and its hash. Does
// not touch any storage.
TextRecord newTextStorage(TextRecordType kind, std::string_view text);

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

// Each text is held once in memory, inside its record. An open-addressing
// index of (kind, text) points at the records, so finding a stored text costs
// one hash of its bytes, one probe and one comparison, and copies nothing.
//
// A record handed out is a reference into the storage: it stays valid until
// the next call that is not const (the caller writes it out at once).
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
  const TextRecord& GetTextRecord(TextRecordType kind, std::string_view text);

  // Makes a new record with newTextStorage, stores it and returns it. A record
  // already stored for the same pair is replaced, so the storage never holds
  // two records of one pair. The oldest records are forgotten while the
  // storage holds more than max_bytes. `text` may be the text of a record
  // handed out before.
  const TextRecord& SetTextRecord(TextRecordType kind, std::string_view text);

  // Forgets every record.
  void ResetTextStorage();

  // The number of stored records.
  size_t Size() const { return indexed_; }
  // The bytes counted against max_bytes now.
  size_t Bytes() const { return bytes_; }
  // Records forgotten to stay within max_bytes, since the start.
  uint64_t Evicted() const { return evicted_; }

  // What one record of a text of `text_length` bytes counts against
  // max_bytes: the text and a fixed cost for its record and index entry.
  static size_t EntryBytes(size_t text_length) { return text_length + kEntryOverhead; }

 private:
  struct Entry {
    TextRecord record;
    uint64_t key_hash = 0;
    bool indexed = false;  // false once a newer record of its pair replaced it
  };
  // One place of the index: the hash of the key and its entry (nullptr when
  // the place is free).
  struct Slot {
    uint64_t key_hash = 0;
    Entry* entry = nullptr;
  };

  static constexpr size_t kEntryOverhead = 128;

  // The place that holds the pair, or the free place where it would go.
  size_t Probe(uint64_t key_hash, TextRecordType kind, std::string_view text) const;
  // Frees the place `at`, moving later places of its run back so that every
  // probe still finds its key.
  void Unindex(size_t at);
  // Doubles the index (or makes it) and places every indexed entry again.
  void GrowIndex();
  // Forgets the oldest records until the storage is within max_bytes.
  void evict();

  TextStorageLimits limits_;
  // Every record counted in bytes_, oldest first (a replaced record stays
  // here, not indexed, until its turn comes). A deque keeps each entry in
  // place while others come and go, so the index can point at them.
  std::deque<Entry> order_;
  // Linear probing over a power-of-two table, at most half full.
  std::vector<Slot> index_;
  size_t indexed_ = 0;
  // The last record handed out that is not in the storage: a text too large
  // to keep, or a newest record that its own bytes pushed out again.
  TextRecord loose_;
  size_t bytes_ = 0;
  uint64_t evicted_ = 0;
};

}  // namespace halvoren::records
