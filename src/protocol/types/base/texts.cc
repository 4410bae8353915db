// Forms of the text kinds. Texts longer than their length field are cut to
// the field's maximum, so a written length always matches its bytes.
#include "protocol/types/base/texts.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "protocol/types/base/layout.h"

namespace halvoren::wire {

namespace {

std::string_view Cut(std::string_view v, size_t max) {
  return v.substr(0, std::min(v.size(), max));
}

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

void TinyString::WriteTyped(std::string_view v, ByteBuffer& out) {
  v = Cut(v, kMaxTinyStringLength);
  out.AppendU8(0x11);
  out.AppendU8(static_cast<uint8_t>(v.size()));
  out.Append(v);
}

void SmallString::WriteTyped(std::string_view v, ByteBuffer& out) {
  v = Cut(v, kMaxSmallStringLength);
  out.AppendU8(0x12);
  out.AppendU16(static_cast<uint16_t>(v.size()));
  out.Append(v);
}

void String::WriteTyped(std::string_view v, ByteBuffer& out) {
  v = Cut(v, kMaxStringLength);
  out.AppendU8(0x13);
  out.AppendU32(static_cast<uint32_t>(v.size()));
  out.Append(v);
}

void String::WriteRawOf(std::string_view v, ByteBuffer& out) {
  WriteLayout(out, [v](auto& s) { s.String(v); });
}

void String::WriteContent(std::string_view v, ByteBuffer& out) {
  WriteLayout(out, [v](auto& s) { s.StringContent(v); });
}

void Ipv4::WriteRawOf(std::string_view v, ByteBuffer& out) {
  WriteLayout(out, [v](auto& s) { s.Ipv4(v); });
}

void Ipv4::WriteContent(std::string_view v, ByteBuffer& out) {
  WriteLayout(out, [v](auto& s) { s.Ipv4Content(v); });
}

void Strings::Write(ByteBuffer& out) const {
  size_t count = std::min(Data.size(), kMaxStringsCount);
  out.AppendU8(0x2C);
  out.AppendU16(static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) {
    std::string_view text = Cut(Data[i], kMaxStringsElementLength);
    out.AppendU16(static_cast<uint16_t>(text.size()));
    out.Append(text);
  }
}

Strings EmptyStrings() { return Strings(); }

}  // namespace halvoren::wire
