// Text storage: a hash index from (kind, text) to the shared record.
#include "protocol/types/text_storage.h"

#include <functional>
#include <string>

namespace halvoren::records {

TextRecordPtr newTextStorage(TextRecordType kind, std::string_view text) {
  auto record = std::make_shared<TextRecord>();
  record->RecordType = kind;
  record->Text = std::string(text);
  record->Hash = TextHash(text);
  return record;
}

size_t TextStorage::KeyHash::operator()(const Key& key) const noexcept {
  const size_t h = std::hash<std::string_view>{}(key.text);
  return h ^ (static_cast<size_t>(key.kind) * 0x9E3779B97F4A7C15ull);
}

TextRecordPtr TextStorage::GetTextRecord(TextRecordType kind, std::string_view text) {
  if (auto it = index_.find(Key{kind, text}); it != index_.end()) {
    it->second->ServerKnown = true;
    return it->second;
  }
  if (TextRecordSize(kind, text.size()) > limits_.max_record_size) {
    // Too large to be sent: keeping it would only cost memory.
    return newTextStorage(kind, text);
  }
  return SetTextRecord(kind, text);
}

TextRecordPtr TextStorage::SetTextRecord(TextRecordType kind, std::string_view text) {
  TextRecordPtr record = newTextStorage(kind, text);
  // The key must view the stored record's own text, so an older entry for the
  // pair goes together with its key.
  index_.erase(Key{kind, text});
  index_.emplace(Key{kind, record->Text}, record);
  order_.push_back(record);
  bytes_ += EntryBytes(record->Text.size());
  evict();
  return record;
}

void TextStorage::evict() {
  while (bytes_ > limits_.max_bytes && !order_.empty()) {
    TextRecordPtr oldest = std::move(order_.front());
    order_.pop_front();
    bytes_ -= EntryBytes(oldest->Text.size());
    auto it = index_.find(Key{oldest->RecordType, oldest->Text});
    if (it != index_.end() && it->second == oldest) {
      index_.erase(it);
      ++evicted_;
    }
  }
}

void TextStorage::ResetTextStorage() {
  index_.clear();
  order_.clear();
  bytes_ = 0;
}

}  // namespace halvoren::records
