// Text kinds: TinyString, SmallString (typed form only), String (all forms),
// Ipv4 (raw forms only) and Strings (typed form only). Texts are byte
// strings: lengths count bytes; there is no terminator or conversion.
//
// A text (or list of texts) longer than its length field can express is cut
// to the field's maximum when written, so the length on the wire always
// matches the bytes that follow it and the receiver never loses its place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/layer.h"
#include "protocol/types/base/type.h"

namespace halvoren::wire {

// The most texts a Strings writes. Each text's length, like those of the
// other typed texts, is cut to what its field counts (layout.h, Counted).
inline constexpr size_t kMaxStringsCount = 0xFFFF;

// 11, length as 1 byte, bytes. A text over 255 bytes is written as its
// first 255 bytes.
class TinyString final : public Type {
 public:
  TinyString() = default;
  explicit TinyString(std::string data) : Data(std::move(data)) {}
  std::string Data;
  TypeCode Code() const override { return TypeCode::kTinyString; }
  void Write(ByteBuffer& out) const override { WriteTyped(Data, out); }
  static void WriteTyped(std::string_view v, ByteBuffer& out);
};

// 12, length as 2 bytes, bytes. A text over 65535 bytes is written as its
// first 65535 bytes.
class SmallString final : public Type {
 public:
  SmallString() = default;
  explicit SmallString(std::string data) : Data(std::move(data)) {}
  std::string Data;
  TypeCode Code() const override { return TypeCode::kSmallString; }
  void Write(ByteBuffer& out) const override { WriteTyped(Data, out); }
  static void WriteTyped(std::string_view v, ByteBuffer& out);
};

// Typed: 13, length as 4 bytes, bytes (a text over 4294967295 bytes is
// written as its first 4294967295 bytes). Raw: size prefix, bytes (no limit).
// Content: the bytes.
class String final : public Type, public NullableRawType {
 public:
  String() = default;
  explicit String(std::string data) : Data(std::move(data)) {}
  std::string Data;
  TypeCode Code() const override { return TypeCode::kString; }
  void Write(ByteBuffer& out) const override { WriteTyped(Data, out); }
  void WriteRaw(ByteBuffer& out) const override { WriteRawOf(Data, out); }
  void WriteRawContent(ByteBuffer& out) const override { WriteContent(Data, out); }
  static void WriteTyped(std::string_view v, ByteBuffer& out);
  static void WriteRawOf(std::string_view v, ByteBuffer& out);
  static void WriteContent(std::string_view v, ByteBuffer& out);
};

// The four bytes of an IPv4 address, most significant first.
using Ipv4Address = std::array<uint8_t, 4>;

// The address of a dotted text, or nullopt when the text is not exactly four
// "."-separated parts; each part as Ipv4 below describes.
std::optional<Ipv4Address> ParseIpv4(std::string_view text);

// Dotted-decimal IPv4 text. Raw: 04 and four address bytes; content: the four
// bytes. A text that is not four "."-separated parts writes nothing at all.
// Each part is read as a decimal integer with an optional sign: a part that
// is not such a number counts as 0, one beyond the int64 range as the nearest
// limit; its low 8 bits are written ("300" -> 2C, "-1" -> FF, "" -> 00).
class Ipv4 final : public NullableRawType {
 public:
  Ipv4() = default;
  explicit Ipv4(std::string data) : Data(std::move(data)) {}
  std::string Data;
  void WriteRaw(ByteBuffer& out) const override { WriteRawOf(Data, out); }
  void WriteRawContent(ByteBuffer& out) const override { WriteContent(Data, out); }
  static void WriteRawOf(std::string_view v, ByteBuffer& out);
  static void WriteContent(std::string_view v, ByteBuffer& out);
};

// 2C, count as 2 bytes, then per text its length as 2 bytes and its bytes.
// Only the first 65535 texts are written, and each text is cut to its first
// 65535 bytes.
class Strings final : public Type {
 public:
  Strings() = default;
  explicit Strings(std::vector<std::string> data) : Data(std::move(data)) {}
  std::vector<std::string> Data;
  TypeCode Code() const override { return TypeCode::kStrings; }
  void Write(ByteBuffer& out) const override;
};

// A Strings without entries: 2C 00 00.
Strings EmptyStrings();

}  // namespace halvoren::wire
