// Forms of the generic containers.
#include "protocol/types/base/containers.h"

#include <algorithm>
#include <cstdint>

#include "utils/failure.h"

namespace halvoren::wire {

namespace {

constexpr size_t kMaxContainerCount = 0xFFFFFFFF;
constexpr size_t kMaxMapKeyLength = 0xFF;

void WriteTypedOrNull(const Type* value, ByteBuffer& out) {
  if (value != nullptr) {
    value->Write(out);
  } else {
    out.AppendU8(0x00);
  }
}

}  // namespace

void List::Write(ByteBuffer& out) const {
  size_t count = std::min(Data.size(), kMaxContainerCount);
  out.AppendU8(0x31);
  out.AppendU32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) WriteTypedOrNull(Data[i].get(), out);
}

void Map::Write(ByteBuffer& out) const {
  size_t count = std::min(Data.size(), kMaxContainerCount);
  out.AppendU8(0x32);
  out.AppendU32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const auto& [key, value] = Data[i];
    std::string_view cut = std::string_view(key).substr(0, kMaxMapKeyLength);
    out.AppendU8(static_cast<uint8_t>(cut.size()));
    out.Append(cut);
    WriteTypedOrNull(value.get(), out);
  }
}

Map& Map::Set(std::string_view key, TypePtr value) {
  auto it = std::find_if(Data.begin(), Data.end(), [&](const Entry& e) { return e.first == key; });
  if (it != Data.end()) {
    it->second = std::move(value);
  } else {
    Data.emplace_back(std::string(key), std::move(value));
  }
  return *this;
}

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

void Pack::WriteRaw(ByteBuffer& out) const {
  SizePrefixScope scope(out);
  WriteRawContent(out);
  scope.Finish();
}

void Pack::WriteRawContent(ByteBuffer& out) const {
  WriteSizeByte(Data.size(), out);
  for (const auto& element : Data) {
    if (element != nullptr) {
      element->WriteRaw(out);
    } else {
      out.AppendU8(0x00);
    }
  }
}

void Nullable::WriteRaw(ByteBuffer& out) const {
  if (Data == nullptr) {
    out.AppendU8(0x00);
    return;
  }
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
