// Fuzz target: PeerText, the escaping of a peer's text for a log line. For any
// bytes the result must stay within its bound, hold no byte that a terminal
// acts on (no ASCII control, no DEL), be well-formed UTF-8 without C1
// controls, line separators or bidirectional overrides, and, when nothing
// had to be escaped or cut, equal the input.
//
// Input layout: the first byte is the bound (0 to 255); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/peer_text.h"

namespace {

// Length of the well-formed UTF-8 sequence at `s` (non-ASCII lead), or 0.
size_t Utf8Length(std::string_view s, uint32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  size_t n = 0;
  if (b(0) >= 0xC2 && b(0) <= 0xDF) {
    n = 2;
    cp = b(0) & 0x1Fu;
  } else if (b(0) >= 0xE0 && b(0) <= 0xEF) {
    n = 3;
    cp = b(0) & 0x0Fu;
  } else if (b(0) >= 0xF0 && b(0) <= 0xF4) {
    n = 4;
    cp = b(0) & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b(i) & 0x3Fu);
  }
  return n;
}

bool Forbidden(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t bound = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = halvoren::utils::PeerText(text, bound);

  const std::string marker = "...(" + std::to_string(text.size()) + " bytes)";
  const bool within =
      out.size() <= bound || (out.ends_with(marker) && out.size() <= bound + marker.size());
  if (!within) std::abort();

  std::string_view rest = out;
  while (!rest.empty()) {
    const auto c = static_cast<uint8_t>(rest.front());
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c < 0x80) {
      rest.remove_prefix(1);
      continue;
    }
    uint32_t cp = 0;
    const size_t n = Utf8Length(rest, cp);
    if (n == 0 || Forbidden(cp)) std::abort();
    rest.remove_prefix(n);
  }

  bool plain = text.size() <= bound;
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c >= 0x7F) plain = false;
  }
  if (plain && out != text) std::abort();
  return 0;
}
