// PeerText: escaping and cutting of a peer's text for the log; see peer_text.h.
#include "utils/peer_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace halvoren::utils {
namespace {

// Decodes one well-formed UTF-8 sequence at the start of `s` (at least one
// byte, its first at or above 0x80). Returns its length and sets
// `code_point`, or returns 0 when the bytes are not well-formed UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeUtf8(std::string_view s, uint32_t& code_point) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(0);
  size_t length = 0;
  uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
  }
  if (code_point < min || code_point > 0x10FFFF) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

// Whether a well-formed code point at or above U+0080 is escaped.
bool IsEscapedCodePoint(uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Writes the escaped form of the character at the start of `text` into
// `piece` and returns how many bytes of `text` it stands for.
size_t EscapeOne(std::string_view text, std::string& piece) {
  piece.clear();
  const auto c = static_cast<uint8_t>(text.front());
  if (c < 0x80) {
    switch (c) {
      case '\n':
        piece = "\\n";
        break;
      case '\r':
        piece = "\\r";
        break;
      case '\t':
        piece = "\\t";
        break;
      case '\0':
        piece = "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          piece = fmt::format("\\x{:02x}", c);
        } else {
          piece.push_back(static_cast<char>(c));
        }
    }
    return 1;
  }
  uint32_t code_point = 0;
  const size_t length = DecodeUtf8(text, code_point);
  if (length == 0) {
    piece = fmt::format("\\x{:02x}", c);
    return 1;
  }
  if (IsEscapedCodePoint(code_point)) {
    piece = fmt::format("\\u{:04x}", code_point);
  } else {
    piece.assign(text.substr(0, length));
  }
  return length;
}

}  // namespace

std::string PeerText(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  std::string piece;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t used = EscapeOne(rest, piece);
    if (out.size() + piece.size() > max_bytes) {
      out += fmt::format("...({} bytes)", text.size());
      return out;
    }
    out += piece;
    rest.remove_prefix(used);
  }
  return out;
}

}  // namespace halvoren::utils
