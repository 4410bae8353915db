// ValueSink: runs a layout (layout.h) to build the wire values it stands
// for, element by element: a Pack per Pack, a Nullable holding the one value
// its body makes, a Map per Map with its keys, a List per List. So a
// record's value form and its bytes come from the same description, and the
// generic containers' own writers can check the bytes.
// Layouts that write bare bytes (U8, U16, U32, U64, Bytes, SizePrefix,
// Counted) have no value form and do not compile with this sink; a record's
// Kind or ShortKind is passed over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/layer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/texts.h"

namespace halvoren::wire {

class ValueSink {
 public:
  // A record's kind tags the record; it is no value.
  void Kind(uint32_t) {}
  void ShortKind(uint16_t) {}

  // Raw and content forms: values a Pack or a Nullable holds.
  void Byte(uint8_t v) { Add(std::make_unique<wire::Byte>(v)); }
  void Int16(int16_t v) { Add(std::make_unique<wire::Int16>(v)); }
  void Int(int32_t v) { Add(std::make_unique<wire::Int>(v)); }
  void Int64(int64_t v) { Add(std::make_unique<wire::Int64>(v)); }
  void Float(float v) { Add(std::make_unique<wire::Float>(v)); }
  void Number(int64_t v) { Add(std::make_unique<wire::Number>(v)); }
  void String(std::string_view text) { Add(std::make_unique<wire::String>(std::string(text))); }
  void StringJoined(std::span<const std::string_view> pieces);
  void Ipv4(std::string_view text) { Add(std::make_unique<wire::Ipv4>(std::string(text))); }
  // The content forms make the same values; their form is the one their
  // container writes.
  void ByteContent(uint8_t v) { Byte(v); }
  void Int16Content(int16_t v) { Int16(v); }
  void IntContent(int32_t v) { Int(v); }
  void Int64Content(int64_t v) { Int64(v); }
  void FloatContent(float v) { Float(v); }
  void NumberContent(int64_t v) { Number(v); }
  void StringContent(std::string_view text) { String(text); }
  void Ipv4Content(std::string_view text) { Ipv4(text); }
  void Absent();
  template <typename Body>
  void Pack(uint64_t count, Body&& body) {
    auto pack = std::make_unique<wire::Pack>();
    open_.emplace_back().pack = pack.get();
    body();
    Close(pack->Data.size() == count);
    Add(std::move(pack));
  }
  template <typename Body>
  void PackContent(uint64_t count, Body&& body) {
    Pack(count, body);
  }
  template <typename Body>
  void Nullable(Body&& body) {
    auto nullable = std::make_unique<wire::Nullable>();
    open_.emplace_back().nullable = nullable.get();
    body();
    Close(nullable->Data != nullptr);
    Add(std::move(nullable));
  }

  // Typed forms: values a List or a Map holds, or a typed record is made of.
  void Null() { AddTyped(std::make_unique<wire::Null>()); }
  void TypedByte(uint8_t v) { AddTyped(std::make_unique<wire::Byte>(v)); }
  void TypedInt16(int16_t v) { AddTyped(std::make_unique<wire::Int16>(v)); }
  void TypedInt(int32_t v) { AddTyped(std::make_unique<wire::Int>(v)); }
  void TypedInt64(int64_t v) { AddTyped(std::make_unique<wire::Int64>(v)); }
  void TypedFloat(float v) { AddTyped(std::make_unique<wire::Float>(v)); }
  void Int24(int32_t v) { AddTyped(std::make_unique<wire::Int24>(v)); }
  void TinyString(std::string_view text) {
    AddTyped(std::make_unique<wire::TinyString>(std::string(text)));
  }
  void SmallString(std::string_view text) {
    AddTyped(std::make_unique<wire::SmallString>(std::string(text)));
  }
  void TypedString(std::string_view text) {
    AddTyped(std::make_unique<wire::String>(std::string(text)));
  }
  template <typename Texts>
  void Strings(const Texts& texts) {
    auto strings = std::make_unique<wire::Strings>();
    for (const auto& text : texts) strings->Data.emplace_back(text);
    AddTyped(std::move(strings));
  }
  template <typename Body>
  void List(uint64_t count, Body&& body) {
    auto list = std::make_unique<wire::List>();
    open_.emplace_back().list = list.get();
    body();
    Close(list->Data.size() == count);
    AddTyped(std::move(list));
  }
  template <typename Body>
  void Map(uint64_t count, Body&& body) {
    auto map = std::make_unique<wire::Map>();
    open_.emplace_back().map = map.get();
    body();
    Close(map->Data.size() == count && !open_.back().key.has_value());
    AddTyped(std::move(map));
  }
  void Key(std::string_view key);

  template <typename Layout>
  void Bounded(Layout&& layout) {
    layout(*this);
  }

  // The one raw value the layout made. Throws std::logic_error when it made
  // none, more than one, or a typed one.
  std::unique_ptr<NullableRawType> Take();
  // The typed values the layout made, in order (a typed record may be made
  // of several). Throws std::logic_error when it made a raw one.
  std::vector<TypePtr> TakeTyped();

 private:
  // An open container: one of the pointers is set. A Map's holds the key
  // of the entry whose value comes next.
  struct Open {
    wire::Pack* pack = nullptr;
    wire::Nullable* nullable = nullptr;
    wire::List* list = nullptr;
    wire::Map* map = nullptr;
    std::optional<std::string> key;
  };
  void Add(std::unique_ptr<NullableRawType> value);
  void AddTyped(TypePtr value);
  // Closes the innermost container; throws unless `complete` (a Pack, List
  // or Map holds the count it announced, a Nullable a value).
  void Close(bool complete);

  std::vector<Open> open_;
  std::vector<std::unique_ptr<NullableRawType>> raw_;
  std::vector<TypePtr> typed_;
};

// The Pack that `layout` (a layout of one Pack) stands for.
template <typename Layout>
wire::Pack PackOf(Layout&& layout) {
  ValueSink sink;
  layout(sink);
  std::unique_ptr<NullableRawType> value = sink.Take();
  auto* pack = dynamic_cast<wire::Pack*>(value.get());
  if (pack == nullptr) throw std::logic_error("layout is not one Pack");
  return std::move(*pack);
}

}  // namespace halvoren::wire
