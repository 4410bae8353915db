// Forms of the generic containers: their headers and size prefixes are the
// layout forms (layout.h) run through a BufferSink, their elements write
// themselves through their interfaces in between.
#include "protocol/types/base/containers.h"

#include <algorithm>
#include <cstdint>

#include "protocol/types/base/buffer_sink.h"
#include "utils/failure.h"

namespace halvoren::wire {

namespace {

// The largest count the four-byte field of a List or Map can hold; a larger one would be cut by
// the sink's cast and no longer match the elements written.
constexpr size_t kMaxContainerCount = 0xFFFFFFFF;

// `sink` must be built over `out`, as elements append to `out` directly. A null still takes its
// one-byte code, so the declared count holds.
void WriteTypedOrNull(const Type* value, BufferSink& sink, ByteBuffer& out) {
  if (value != nullptr) {
    value->Write(out);
  } else {
    sink.Null();
  }
}

}  // namespace

void List::Write(ByteBuffer& out) const {
  const size_t count = std::min(Data.size(), kMaxContainerCount);
  BufferSink s(out);
  s.List(count, [&] {
    for (size_t i = 0; i < count; ++i) WriteTypedOrNull(Data[i].get(), s, out);
  });
}

void Map::Write(ByteBuffer& out) const {
  const size_t count = std::min(Data.size(), kMaxContainerCount);
  BufferSink s(out);
  s.Map(count, [&] {
    for (size_t i = 0; i < count; ++i) {
      s.Key(Data[i].first);
      WriteTypedOrNull(Data[i].second.get(), s, out);
    }
  });
}

// A linear search; replacing keeps the entry's place, so setting a, b, then a again still writes a
// before b.
Map& Map::Set(std::string_view key, TypePtr value) {
  auto it = std::find_if(Data.begin(), Data.end(), [&](const Entry& e) { return e.first == key; });
  if (it != Data.end()) {
    it->second = std::move(value);
  } else {
    Data.emplace_back(std::string(key), std::move(value));
  }
  return *this;
}

// The pointer is borrowed from the entry: setting that key again replaces the value behind it.
const Type* Map::Get(std::string_view key) const {
  for (const auto& [k, v] : Data) {
    if (k == key) return v.get();
  }
  return nullptr;
}

bool Map::Contains(std::string_view key) const {
  return std::any_of(Data.begin(), Data.end(), [&](const Entry& e) { return e.first == key; });
}

Map EmptyMap() { return Map(); }

// A Pack of one absent element has the body 01 00, so this writes 02 01 00.
void Pack::WriteRaw(ByteBuffer& out) const {
  BufferSink s(out);
  s.Pack(Data.size(), [&] { WriteElements(s, out); });
}

void Pack::WriteRawContent(ByteBuffer& out) const {
  BufferSink s(out);
  s.PackContent(Data.size(), [&] { WriteElements(s, out); });
}

void Pack::WriteElements(BufferSink& sink, ByteBuffer& out) const {
  for (const auto& element : Data) {
    if (element != nullptr) {
      element->WriteRaw(out);
    } else {
      sink.Absent();
    }
  }
}

// The size counts the 01 marker too: a present empty Pack gives 02 01 00, an absent one just 00.
void Nullable::WriteRaw(ByteBuffer& out) const {
  if (Data == nullptr) {
    BufferSink(out).U8(0x00);  // absent: a size of 0
    return;
  }
  // An offset, since growing may move the bytes.
  size_t start = out.Size();
  try {
    WritePresent(out, [this](ByteBuffer& o) { Data->WriteRawContent(o); });
  } catch (...) {
    // Leave no half-written value behind (a nested Nullable throws).
    out.MutableBytes().resize(start);
    throw;
  }
}

void Nullable::WriteRawContent(ByteBuffer&) const {
  throw Failure("nullable doesn't implement WriteRawContent");
}

}  // namespace halvoren::wire
