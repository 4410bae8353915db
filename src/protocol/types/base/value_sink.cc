// Building wire values from a layout.
#include "protocol/types/base/value_sink.h"

#include <utility>

namespace halvoren::wire {

// The pieces become one String, so they count as a single element of the enclosing Pack; no pieces
// at all make an empty String.
void ValueSink::StringJoined(std::span<const std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text.append(piece);
  Add(std::make_unique<wire::String>(std::move(text)));
}

void ValueSink::Absent() {
  if (open_.empty() || open_.back().pack == nullptr) {
    throw std::logic_error("layout: an absent element outside a Pack");
  }
  open_.back().pack->AddAbsent();
}

// The key waits in the open Map until AddTyped pairs it with the next value.
void ValueSink::Key(std::string_view key) {
  if (open_.empty() || open_.back().map == nullptr || open_.back().key.has_value()) {
    throw std::logic_error("layout: a key outside a Map, or two keys in a row");
  }
  open_.back().key.emplace(key);
}

// Goes to the innermost open container, or to raw_ at the top level. A Pack takes any number of
// values, a Nullable one; a second value, or a raw value directly in a List or Map, throws.
void ValueSink::Add(std::unique_ptr<NullableRawType> value) {
  if (open_.empty()) {
    raw_.push_back(std::move(value));
  } else if (open_.back().pack != nullptr) {
    open_.back().pack->Add(std::move(value));
  } else if (open_.back().nullable != nullptr && open_.back().nullable->Data == nullptr) {
    open_.back().nullable->Data = std::move(value);
  } else {
    throw std::logic_error("layout: a raw value where it cannot stand");
  }
}

void ValueSink::AddTyped(TypePtr value) {
  if (open_.empty()) {
    typed_.push_back(std::move(value));
  } else if (open_.back().list != nullptr) {
    open_.back().list->Add(std::move(value));
  } else if (open_.back().map != nullptr && open_.back().key.has_value()) {
    Open& open = open_.back();
    open.map->Data.emplace_back(std::move(*open.key), std::move(value));
    // Moving the text out leaves the optional engaged, so without this reset the next Key would
    // throw.
    open.key.reset();
  } else {
    throw std::logic_error("layout: a typed value where it cannot stand");
  }
}

// The caller works out `complete` while its container is still innermost; popping it then lets the
// following Add or AddTyped reach the parent.
void ValueSink::Close(bool complete) {
  open_.pop_back();
  if (!complete) throw std::logic_error("layout: a container holds other than it announced");
}

// Meant for one call: the moved-from slot stays in raw_, so the count would still be 1 the next
// time.
std::unique_ptr<NullableRawType> ValueSink::Take() {
  if (raw_.size() != 1 || !typed_.empty()) throw std::logic_error("layout: not exactly one value");
  return std::move(raw_.front());
}

// A layout that made nothing yields an empty vector, where Take throws.
std::vector<TypePtr> ValueSink::TakeTyped() {
  if (!raw_.empty()) throw std::logic_error("layout: a raw value among typed ones");
  return std::move(typed_);
}

}  // namespace halvoren::wire
