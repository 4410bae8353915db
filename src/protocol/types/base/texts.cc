// Forms of the text kinds: the layout forms (layout.h) run through a
// BufferSink, which cut a text longer than its length field to the field's
// maximum. And the parsing of IPv4 texts.
#include "protocol/types/base/texts.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "protocol/types/base/buffer_sink.h"

namespace halvoren::wire {

namespace {

// A decimal integer with an optional leading sign, nothing else; nullopt when
// `part` is not one. Values beyond the int64 range become the nearest limit.
std::optional<int64_t> ParseDecimal(std::string_view part) {
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  constexpr uint64_t kMagnitudeCap = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t magnitude = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturate above the cap: every larger magnitude clamps the same way.
    if (magnitude > kMagnitudeCap / 10) {
      magnitude = kMagnitudeCap + 1;
    } else {
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  if (negative) {
    if (magnitude >= kMagnitudeCap) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(magnitude);
}

}  // namespace

std::optional<Ipv4Address> ParseIpv4(std::string_view text) {
  if (std::count(text.begin(), text.end(), '.') != 3) return std::nullopt;
  Ipv4Address address{};
  for (uint8_t& byte : address) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    byte = static_cast<uint8_t>(ParseDecimal(part).value_or(0));
  }
  return address;
}

void TinyString::WriteTyped(std::string_view v, ByteBuffer& out) { BufferSink(out).TinyString(v); }

void SmallString::WriteTyped(std::string_view v, ByteBuffer& out) {
  BufferSink(out).SmallString(v);
}

void String::WriteTyped(std::string_view v, ByteBuffer& out) { BufferSink(out).TypedString(v); }

void String::WriteRawOf(std::string_view v, ByteBuffer& out) { BufferSink(out).String(v); }

void String::WriteContent(std::string_view v, ByteBuffer& out) { BufferSink(out).StringContent(v); }

void Ipv4::WriteRawOf(std::string_view v, ByteBuffer& out) { BufferSink(out).Ipv4(v); }

void Ipv4::WriteContent(std::string_view v, ByteBuffer& out) { BufferSink(out).Ipv4Content(v); }

void Strings::Write(ByteBuffer& out) const { BufferSink(out).Strings(Data); }

Strings EmptyStrings() { return Strings(); }

}  // namespace halvoren::wire
