// TextStorage: the process's record of every (kind, text) pair it has seen,
// handing out one shared TextRecord per pair until the data server asks for a
// reset. The Master owns the one instance.
#pragma once

#include <cstddef>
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

// Lookups are O(1) on average through a hash index on (kind, text); each text
// is held once in memory, inside its record, and a lookup that finds it copies
// nothing.
//
// Not synchronised: the gateway calls it from its one thread, and no call
// suspends, so each call is atomic with respect to the other tasks.
class TextStorage {
 public:
  TextStorage() = default;
  TextStorage(const TextStorage&) = delete;
  TextStorage& operator=(const TextStorage&) = delete;

  // The stored record whose kind is `kind` and whose text equals `text` byte
  // for byte, marked ServerKnown; when there is none, SetTextRecord(kind, text).
  TextRecordPtr GetTextRecord(TextRecordType kind, std::string_view text);

  // Makes a new record with newTextStorage, stores it and returns it. A record
  // already stored for the same pair is replaced (those who hold it keep it),
  // so the storage never holds two records of one pair.
  TextRecordPtr SetTextRecord(TextRecordType kind, std::string_view text);

  // Forgets every record. Records handed out earlier stay valid for whoever
  // holds them.
  void ResetTextStorage() { index_.clear(); }

  // The number of stored records.
  size_t Size() const { return index_.size(); }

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

  std::unordered_map<Key, TextRecordPtr, KeyHash> index_;
};

}  // namespace halvoren::records
