// Text storage: an open-addressing index from (kind, text) to the records,
// which are kept oldest first.
#include "protocol/types/text_storage.h"

#include <cstring>
#include <string>
#include <utility>

namespace halvoren::records {
namespace {

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

uint64_t Mix(uint64_t h, uint64_t bits) {
  h = (h ^ bits) * kMultiplier;
  return h ^ (h >> 29);
}

// The index's hash of a (kind, text) pair: eight bytes at a time, each folded
// in with a multiply, so the whole text decides every bit.
uint64_t KeyHash(TextRecordType kind, std::string_view text) {
  uint64_t h = Mix(text.size(), kind);
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t bits;
    std::memcpy(&bits, p, sizeof bits);
    h = Mix(h, bits);
  }
  if (n > 0) {
    uint64_t bits = 0;
    std::memcpy(&bits, p, n);
    h = Mix(h, bits);
  }
  return h ^ (h >> 32);
}

}  // namespace

TextRecord newTextStorage(TextRecordType kind, std::string_view text) {
  TextRecord record;
  record.RecordType = kind;
  record.Text = std::string(text);
  record.Hash = TextHash(text);
  return record;
}

size_t TextStorage::Probe(uint64_t key_hash, TextRecordType kind, std::string_view text) const {
  const size_t mask = index_.size() - 1;
  size_t at = key_hash & mask;
  // The index is at most half full, so a free place ends every run.
  while (true) {
    const Slot& slot = index_[at];
    if (slot.entry == nullptr) return at;
    if (slot.key_hash == key_hash && slot.entry->record.RecordType == kind &&
        slot.entry->record.Text == text) {
      return at;
    }
    at = (at + 1) & mask;
  }
}

const TextRecord& TextStorage::GetTextRecord(TextRecordType kind, std::string_view text) {
  if (!index_.empty()) {
    const Slot& slot = index_[Probe(KeyHash(kind, text), kind, text)];
    if (slot.entry != nullptr) {
      slot.entry->record.ServerKnown = true;
      return slot.entry->record;
    }
  }
  if (TextRecordSize(kind, text.size()) > limits_.max_record_size) {
    // Too large to be sent: keeping it would only cost memory.
    loose_ = newTextStorage(kind, text);
    return loose_;
  }
  return SetTextRecord(kind, text);
}

const TextRecord& TextStorage::SetTextRecord(TextRecordType kind, std::string_view text) {
  // Made before anything is replaced: `text` may view a stored record.
  Entry& entry = order_.emplace_back();
  entry.record = newTextStorage(kind, text);
  entry.key_hash = KeyHash(kind, text);
  entry.indexed = true;
  if (2 * (indexed_ + 1) > index_.size()) GrowIndex();
  Slot& slot = index_[Probe(entry.key_hash, kind, entry.record.Text)];
  if (slot.entry != nullptr) {
    slot.entry->indexed = false;  // replaced; it leaves with its turn
  } else {
    slot.key_hash = entry.key_hash;
    ++indexed_;
  }
  slot.entry = &entry;
  bytes_ += EntryBytes(entry.record.Text.size());
  evict();
  return order_.empty() ? loose_ : order_.back().record;
}

void TextStorage::Unindex(size_t at) {
  const size_t mask = index_.size() - 1;
  index_[at] = Slot{};
  --indexed_;
  // Backward shift: a later entry of the run whose home is not between the
  // freed place and itself moves into the freed place.
  size_t next = (at + 1) & mask;
  while (index_[next].entry != nullptr) {
    const size_t home = index_[next].key_hash & mask;
    const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
    if (!stays) {
      index_[at] = index_[next];
      index_[next] = Slot{};
      at = next;
    }
    next = (next + 1) & mask;
  }
}

void TextStorage::GrowIndex() {
  std::vector<Slot> old = std::move(index_);
  index_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
  const size_t mask = index_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.entry == nullptr) continue;
    size_t at = slot.key_hash & mask;
    while (index_[at].entry != nullptr) at = (at + 1) & mask;
    index_[at] = slot;
  }
}

void TextStorage::evict() {
  while (bytes_ > limits_.max_bytes && !order_.empty()) {
    Entry& oldest = order_.front();
    bytes_ -= EntryBytes(oldest.record.Text.size());
    if (oldest.indexed) {
      Unindex(Probe(oldest.key_hash, oldest.record.RecordType, oldest.record.Text));
      ++evicted_;
    }
    // The newest record goes only when its own bytes are over the limit; it
    // is still handed out.
    if (order_.size() == 1) loose_ = std::move(oldest.record);
    order_.pop_front();
  }
}

void TextStorage::ResetTextStorage() {
  index_.clear();
  indexed_ = 0;
  order_.clear();
  bytes_ = 0;
}

}  // namespace halvoren::records
