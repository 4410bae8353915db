// ValueSink: runs a layout (layout.h) to build the wire values it stands
// for, element by element: a Pack per Pack, a Nullable holding the one value
// its body makes. So a record's value form and its bytes come from the same
// description, and the generic containers' own writers can check the bytes.
// Layouts that write bare bytes (U8, U32, Bytes, SizePrefix) have no value
// form and do not compile with this sink; a record's Kind is passed over.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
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
  void NumberContent(int64_t v) { Number(v); }
  void StringContent(std::string_view text) { String(text); }
  void Ipv4Content(std::string_view text) { Ipv4(text); }
  void Absent();
  template <typename Body>
  void Pack(uint64_t count, Body&& body) {
    auto pack = std::make_unique<wire::Pack>();
    open_.push_back({pack.get(), nullptr});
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
    open_.push_back({nullptr, nullable.get()});
    body();
    Close(nullable->Data != nullptr);
    Add(std::move(nullable));
  }

  template <typename Layout>
  void Bounded(Layout&& layout) {
    layout(*this);
  }

  // The one value the layout made. Throws std::logic_error when it made
  // none, or more than one.
  std::unique_ptr<NullableRawType> Take();

 private:
  struct Open {
    wire::Pack* pack;
    wire::Nullable* nullable;
  };
  void Add(std::unique_ptr<NullableRawType> value);
  // Closes the innermost container; throws unless `complete` (a Pack holds
  // the count it announced, a Nullable a value).
  void Close(bool complete);

  std::vector<Open> open_;
  std::unique_ptr<NullableRawType> result_;
  bool extra_ = false;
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
