// The JSON scanner's slower paths: numbers other than short integers,
// strings with escapes or bytes beyond ASCII, and the literals.
#include "utils/json_scanner.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace halvoren::utils {

using json_scanner_detail::IsDigit;

void JsonStringRoom::Grow() {
  // Only an empty room grows: nothing handed out can point into it.
  if (used_ != 0) std::abort();
  bytes_ = std::make_unique_for_overwrite<char[]>(needed_);
  capacity_ = needed_;
}

bool JsonScanner::TakeAfterSpace(char c) {
  SkipSpace();
  if (p_ != end_ && *p_ == c) {
    ++p_;
    return true;
  }
  return false;
}

bool JsonScanner::TakeKeyAfterSpace(const Key& key) {
  SkipSpace();
  if (static_cast<size_t>(end_ - p_) >= key.size && SamePrefix(p_, key)) {
    p_ += key.size;
    return true;
  }
  return false;
}

bool JsonScanner::StringAfterSpace(std::string_view& out) {
  SkipSpace();
  if (p_ == end_ || *p_ != '"') return false;
  return StringBody(out);
}

bool JsonScanner::NumberAfterSpace(JsonNumber& out) {
  const char* const before = p_;
  SkipSpace();
  // The short path already failed here unless white space was skipped.
  if (p_ != before && ShortInteger(out.int64)) {
    out.kind = JsonNumber::Kind::kInt64;
    return true;
  }
  return LongNumber(out);
}

bool JsonScanner::TakeWord(std::string_view word) {
  SkipSpace();
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

bool JsonScanner::Literal() { return TakeWord("true") || TakeWord("false") || TakeWord("null"); }

bool JsonScanner::SkipValue(int depth) {
  switch (Peek()) {
    case '"': {
      std::string_view ignored;
      return String(ignored);
    }
    case '{': {
      if (depth == kMaxSkipDepth) return false;
      ++p_;
      if (Take('}')) return true;
      do {
        std::string_view key;
        if (!String(key) || !Take(':') || !SkipValue(depth + 1)) return false;
      } while (Take(','));
      return Take('}');
    }
    case '[': {
      if (depth == kMaxSkipDepth) return false;
      ++p_;
      if (Take(']')) return true;
      do {
        if (!SkipValue(depth + 1)) return false;
      } while (Take(','));
      return Take(']');
    }
    case 't':
    case 'f':
    case 'n':
      return Literal();
    default: {
      JsonNumber ignored;
      return Number(ignored);
    }
  }
}

namespace {

// Whether the mantissa of the number [digits, end) (after its sign) has no
// digit other than 0.
bool ZeroDigits(const char* digits, const char* end) {
  for (const char* p = digits; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p != '0' && *p != '.') return false;
  }
  return true;
}

}  // namespace

bool JsonScanner::LongNumber(JsonNumber& out) {
  const char* const start = p_;
  const char* p = p_;
  const bool negative = p != end_ && *p == '-';
  if (negative) ++p;
  const char* const digits = p;
  if (p == end_ || !IsDigit(*p)) return false;
  if (*p == '0') {
    ++p;
    if (p != end_ && IsDigit(*p)) return false;  // a leading zero
  } else {
    while (p != end_ && IsDigit(*p)) ++p;
  }
  const char* const digits_end = p;
  bool fraction_or_exponent = false;
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_ || !IsDigit(*p)) return false;
    while (p != end_ && IsDigit(*p)) ++p;
    fraction_or_exponent = true;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !IsDigit(*p)) return false;
    while (p != end_ && IsDigit(*p)) ++p;
    fraction_or_exponent = true;
  }
  if (fraction_or_exponent) {
    // Correctly rounded, as the DOM parser's reading is. A number beyond
    // double range (which the DOM refuses) and one that rounds to zero or to
    // a subnormal (where the two might part) are left to the DOM path; a
    // zero written as one is read (its sign kept, as the DOM keeps it).
    double value = 0;
    const auto [end, error] = std::from_chars(start, p, value, std::chars_format::general);
    if (error != std::errc() || end != p) return false;
    if (value == 0 ? !ZeroDigits(digits, p) : !std::isnormal(value)) return false;
    out.kind = JsonNumber::Kind::kDouble;
    out.real = value;
    p_ = p;
    return true;
  }
  // An integer of 19 or 20 digits: within 64 bits as the DOM takes it, a
  // negative one down to -2^63, a positive one up to 2^64 - 1.
  const auto count = digits_end - digits;
  if (count > (negative ? 19 : 20)) return false;
  uint64_t n = 0;
  for (const char* d = digits; d != digits_end; ++d) {
    if (__builtin_mul_overflow(n, 10, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(*d - '0'), &n)) {
      return false;
    }
  }
  constexpr auto kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (n > kInt64Max + 1) return false;
    out.kind = JsonNumber::Kind::kInt64;
    out.int64 = static_cast<int64_t>(~n + 1);
  } else if (n > kInt64Max) {
    out.kind = JsonNumber::Kind::kUint64;
    out.uint64 = n;
  } else {
    out.kind = JsonNumber::Kind::kInt64;
    out.int64 = static_cast<int64_t>(n);
  }
  p_ = p;
  return true;
}

bool JsonScanner::StringBody(std::string_view& out) {
  const char* const start = p_ + 1;
  const char* q = start;
#if defined(__SSE2__)
  // Sixteen bytes a step up to the first quote, backslash, control byte or
  // byte beyond ASCII (a signed comparison with ' ' finds both of the last
  // two). The loads may reach into the 16 bytes after the text, which are
  // readable; what is found there is not taken.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  for (;;) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) {
      q += __builtin_ctz(mask);
      break;
    }
    q += 16;
    if (q >= end_) return false;
  }
#else
  while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20 &&
         static_cast<unsigned char>(*q) < 0x80) {
    ++q;
  }
#endif
  if (q >= end_) return false;
  if (*q == '"') {
    out = std::string_view(start, static_cast<size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  return SlowString(start, q, out);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at `p`, or -1.
int32_t HexUnit(const char* p) {
  int32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexValue(p[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Writes `code_point` as UTF-8 at `dst`; returns the bytes written.
size_t WriteUtf8(uint32_t code_point, char* dst) {
  auto byte = [](uint32_t v) { return static_cast<char>(static_cast<uint8_t>(v)); };
  if (code_point < 0x80) {
    dst[0] = byte(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    dst[0] = byte(0xC0 | (code_point >> 6));
    dst[1] = byte(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    dst[0] = byte(0xE0 | (code_point >> 12));
    dst[1] = byte(0x80 | ((code_point >> 6) & 0x3F));
    dst[2] = byte(0x80 | (code_point & 0x3F));
    return 3;
  }
  dst[0] = byte(0xF0 | (code_point >> 18));
  dst[1] = byte(0x80 | ((code_point >> 12) & 0x3F));
  dst[2] = byte(0x80 | ((code_point >> 6) & 0x3F));
  dst[3] = byte(0x80 | (code_point & 0x3F));
  return 4;
}

// Unescapes the string body [p, end) (its escapes already known to be
// whole) into `dst`; returns the bytes written, or -1 for an escape the DOM
// would refuse or leave to the repair of lone surrogates.
ptrdiff_t Unescape(const char* p, const char* end, char* dst) {
  char* const dst_start = dst;
  while (p != end) {
    const char* const backslash =
        static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    const char* const run_end = backslash != nullptr ? backslash : end;
    std::memcpy(dst, p, static_cast<size_t>(run_end - p));
    dst += run_end - p;
    p = run_end;
    if (p == end) break;
    const char c = p[1];
    p += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *dst++ = c;
        break;
      case 'b':
        *dst++ = '\b';
        break;
      case 'f':
        *dst++ = '\f';
        break;
      case 'n':
        *dst++ = '\n';
        break;
      case 'r':
        *dst++ = '\r';
        break;
      case 't':
        *dst++ = '\t';
        break;
      case 'u': {
        if (end - p < 4) return -1;
        const int32_t unit = HexUnit(p);
        p += 4;
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return -1;
        uint32_t code_point = static_cast<uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A high surrogate takes the low one that must follow it.
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
          const int32_t low = HexUnit(p + 2);
          if (low < 0xDC00 || low > 0xDFFF) return -1;
          p += 6;
          code_point = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                       (static_cast<uint32_t>(low) - 0xDC00);
        }
        dst += WriteUtf8(code_point, dst);
        break;
      }
      default:
        return -1;
    }
  }
  return dst - dst_start;
}

}  // namespace

bool JsonScanner::SlowString(const char* start, const char* from, std::string_view& out) {
  // Find the closing quote, stepping over each escaped byte.
  bool escaped = false;
  bool beyond_ascii = false;
  const char* q = from;
  while (q < end_) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      q += 2;
      continue;
    }
    if (c < 0x20) return false;  // a control byte must be escaped
    if (c >= 0x80) beyond_ascii = true;
    ++q;
  }
  if (q >= end_) return false;
  const auto raw_size = static_cast<size_t>(q - start);
  // Escapes are ASCII, so the bytes as written are valid UTF-8 exactly when
  // the text outside them is.
  if (beyond_ascii && !simdjson::validate_utf8(start, raw_size)) return false;
  if (!escaped) {
    out = std::string_view(start, raw_size);
  } else {
    char* const dst = room_.Next();
    const ptrdiff_t size = Unescape(start, q, dst);
    if (size < 0) return false;
    room_.Used(static_cast<size_t>(size));
    out = std::string_view(dst, static_cast<size_t>(size));
  }
  p_ = q + 1;
  return true;
}

}  // namespace halvoren::utils
