// JsonScanner: reads the tokens of one JSON text straight from its bytes, for
// a decoder that knows the shape of the document it expects and walks it
// itself (no tape, no DOM). Every token is checked as strictly as simdjson's
// DOM parser checks it, and each value reads as the DOM would give it; what
// the scanner cannot take exactly that way (a number beyond 64 bits or
// beyond double range, a lone surrogate escape, invalid UTF-8, a control
// character in a string, a cut text) makes the call return false, so the
// decoder can hand the text to the DOM path instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvoren::utils {

// Room for the unescaped strings of one text: a string with an escape is
// written here, one after another, and its view stays valid until Reset.
class JsonStringRoom {
 public:
  // Makes the room empty, for the strings of a text of `text_size` bytes
  // (together never more than the text itself).
  void Reset(size_t text_size) {
    used_ = 0;
    needed_ = text_size;
  }
  // Where the next string goes. The room grows (to the whole text's size)
  // only here and only while it is empty, so no view handed out since the
  // last Reset ever moves, and a text without escapes costs no memory.
  char* Next() {
    if (capacity_ < needed_) Grow();
    return bytes_.get() + used_;
  }
  void Used(size_t n) { used_ += n; }
  size_t Capacity() const { return capacity_; }

 private:
  void Grow();

  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
  size_t needed_ = 0;
  size_t used_ = 0;
};

// A JSON number as the DOM gives it: a signed integer when it fits in 64
// bits signed, an unsigned one above that, and a double for any number
// written with a fraction or an exponent.
struct JsonNumber {
  enum class Kind : uint8_t { kInt64, kUint64, kDouble };
  Kind kind = Kind::kInt64;
  union {
    int64_t int64;
    uint64_t uint64;
    double real;
  };
  JsonNumber() : int64(0) {}
};

class JsonScanner {
 public:
  // The readable bytes the scanner needs after a text (it loads up to 16
  // bytes at a time, and reads a number's digits eight at a time, taking
  // only what lies within the text).
  static constexpr size_t kPadding = 32;

  // A member's key and its colon as compact JSON writes them ("name":), for
  // TakeKey. REQUIRES: `name` is at most 13 bytes, without '"' or '\\'.
  struct Key {
    char bytes[16] = {};
    uint16_t mask = 0;  // one bit per byte of the key
    uint8_t size = 0;
  };
  static consteval Key MakeKey(std::string_view name) {
    Key key;
    key.bytes[0] = '"';
    for (size_t i = 0; i < name.size(); ++i) key.bytes[i + 1] = name[i];
    key.bytes[name.size() + 1] = '"';
    key.bytes[name.size() + 2] = ':';
    key.size = static_cast<uint8_t>(name.size() + 3);
    key.mask = static_cast<uint16_t>((1u << key.size) - 1);
    return key;
  }

  // REQUIRES: at least kPadding readable bytes follow `text` in its buffer;
  // `room` is Reset for a text at least this long before a string with an
  // escape is read.
  JsonScanner(std::string_view text, JsonStringRoom& room)
      : p_(text.data()), end_(text.data() + text.size()), room_(room) {}

  // Skips white space; whether the whole text has been read.
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  // Skips white space and takes `c` if it comes next. (Each hot call looks
  // for compact JSON first; white space costs one more try, out of line.)
  [[gnu::always_inline]] bool Take(char c) {
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    // Another token (the end of a list, an object that is not empty): no
    // white space to skip, so no second try.
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return false;
    return TakeAfterSpace(c);
  }

  // Skips white space and returns the next byte without taking it (0 at the
  // end of the text).
  char Peek() {
    SkipSpace();
    return p_ != end_ ? *p_ : '\0';
  }

  // Skips white space and takes the string `"name"` (written without an
  // escape) if it comes next. REQUIRES: `name` has no '"' or '\\'.
  bool TakeName(std::string_view name) {
    SkipSpace();
    const size_t n = name.size();
    if (static_cast<size_t>(end_ - p_) < n + 2 || *p_ != '"' || p_[n + 1] != '"' ||
        std::memcmp(p_ + 1, name.data(), n) != 0) {
      return false;
    }
    p_ += n + 2;
    return true;
  }

  // Skips white space and takes `key` ("name": exactly, without white
  // space inside) if it comes next: one comparison of 16 bytes.
  [[gnu::always_inline]] bool TakeKey(const Key& key) {
    if (static_cast<size_t>(end_ - p_) >= key.size && SamePrefix(p_, key)) {
      p_ += key.size;
      return true;
    }
    return TakeKeyAfterSpace(key);
  }

  // Skips white space and reads a string into `out` (unescaped; a view of
  // the text when it has no escape, else of the room).
  [[gnu::always_inline]] bool String(std::string_view& out) {
    if (p_ != end_ && *p_ == '"') return StringBody(out);
    return StringAfterSpace(out);
  }

  // Skips white space and reads a number.
  [[gnu::always_inline]] bool Number(JsonNumber& out) {
    if (ShortInteger(out.int64)) {
      out.kind = JsonNumber::Kind::kInt64;
      return true;
    }
    return NumberAfterSpace(out);
  }

  // Skips white space and reads "true", "false" or "null" if one comes
  // next.
  bool Literal();

  // Takes one ' ' if it comes next, inline: for JSON written with a space
  // after each ',' and ':' (as Python's json.dumps writes it by default),
  // taken right after them, so that the next hot call finds its token at
  // once rather than on its second try.
  [[gnu::always_inline]] void SkipOneSpace() {
    if (p_ != end_ && *p_ == ' ') ++p_;
  }

  // Skips white space and takes "null" if it comes next. Most values are
  // not null: their first byte decides without a call.
  bool Null() { return Peek() == 'n' && TakeWord("null"); }

  // Skips white space and reads one value of any kind, checked as the DOM
  // checks it, without keeping it. Containers nested deeper than
  // kMaxSkipDepth are refused.
  bool SkipValue() { return SkipValue(0); }
  static constexpr int kMaxSkipDepth = 64;

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  [[gnu::always_inline]] void SkipSpace() {
    // Compact JSON has none: one comparison decides.
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' && IsSpace(*p_)) ++p_;
  }

  // Whether the bytes at `p` begin with those of `key`. REQUIRES: 16
  // readable bytes at `p`.
  [[gnu::always_inline]] static bool SamePrefix(const char* p, const Key& key);

  // An integer of at most 18 digits (so it cannot overflow), the common
  // number, read in place; false, having taken nothing, for any other token.
  [[gnu::always_inline]] bool ShortInteger(int64_t& out);
  // The count of digits at `digits` (19 for any count above 18), and in
  // `n` their value when there are at most 18.
  [[gnu::always_inline]] static size_t CountedDigits(const char* digits, uint64_t& n);
  // Any other number, checked and read as the DOM reads it.
  bool LongNumber(JsonNumber& out);
  bool SkipValue(int depth);
  // The hot calls' second tries, after white space.
  bool TakeAfterSpace(char c);
  bool TakeKeyAfterSpace(const Key& key);
  bool StringAfterSpace(std::string_view& out);
  bool NumberAfterSpace(JsonNumber& out);
  // Skips white space and takes `word` if it comes next.
  bool TakeWord(std::string_view word);
  // The string whose opening quote is at p_.
  bool StringBody(std::string_view& out);
  // The rest of a string from `from` on, which holds an escape or a byte
  // beyond ASCII: `start` is just after its opening quote.
  bool SlowString(const char* start, const char* from, std::string_view& out);

  const char* p_;
  const char* const end_;
  JsonStringRoom& room_;
};

// Inline definitions of the hot path.

namespace json_scanner_detail {

inline uint64_t LoadWord(const char* p) {
  uint64_t v = 0;
  __builtin_memcpy(&v, p, sizeof v);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
  return v;
}

// The high bit of each byte of `word` (the text's first byte the lowest)
// that is not an ASCII digit, at least up to the first such byte: a digit's
// byte never carries into the next, so the lowest bit set is exact.
[[gnu::always_inline]] inline uint64_t NonDigits(uint64_t word) {
  const uint64_t x = word ^ 0x3030303030303030;  // digits become 0..9
  return (x | (x + 0x7676767676767676)) & 0x8080808080808080;
}

// The value of the eight ASCII digits of `word` (a digit's place may also
// hold a zero byte), the lowest byte the most significant: three
// multiplications, each joining neighbouring pairs of places.
[[gnu::always_inline]] inline uint64_t ValueOfEightDigits(uint64_t v) {
  v = (v & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
  v = (v & 0x00FF00FF00FF00FF) * 6553601 >> 16;
  return (v & 0x0000FFFF0000FFFF) * 42949672960001 >> 32;
}

inline constexpr uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// The bytes that may follow a number in JSON: white space and the
// structural bytes after a value.
consteval std::array<bool, 256> MakeEndsNumber() {
  std::array<bool, 256> ends{};
  for (const char c : {' ', '\t', '\n', '\r', ',', '}', ']'})
    ends[static_cast<unsigned char>(c)] = true;
  return ends;
}
inline constexpr std::array<bool, 256> kEndsNumber = MakeEndsNumber();

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

}  // namespace json_scanner_detail

inline bool JsonScanner::SamePrefix(const char* p, const Key& key) {
#if defined(__SSE2__)
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.bytes));
  const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, want)));
  return (same & key.mask) == key.mask;
#else
  return std::memcmp(p, key.bytes, key.size) == 0;
#endif
}

inline size_t JsonScanner::CountedDigits(const char* digits, uint64_t& n) {
  using json_scanner_detail::LoadWord;
  using json_scanner_detail::NonDigits;
  using json_scanner_detail::ValueOfEightDigits;
  // Eight bytes a step: the digits among them are counted by one mask and
  // read by three multiplications. At most three steps (18 digits), so the
  // loads stay within kPadding bytes after the text.
  size_t count = 0;
  for (;;) {
    const uint64_t word = LoadWord(digits + count);
    const uint64_t non_digits = NonDigits(word);
    if (non_digits == 0) {
      if (count == 16) return 19;  // more than 18 digits
      n = n * 100000000 + ValueOfEightDigits(word);
      count += 8;
      continue;
    }
    const auto k = static_cast<size_t>(__builtin_ctzll(non_digits)) / 8;
    if (k != 0) {
      // The k digits moved to the top of the word, zeros below them.
      n = n * json_scanner_detail::kPowersOfTen[k] + ValueOfEightDigits(word << (64 - 8 * k));
      count += k;
    }
    return count;
  }
}

inline bool JsonScanner::ShortInteger(int64_t& out) {
  const char* const start = p_;
  const bool negative = *start == '-';  // at the end, a byte of the padding
  const char* const digits = start + (negative ? 1 : 0);
  const auto first = static_cast<unsigned char>(digits[0] - '0');
  const auto second = static_cast<unsigned char>(digits[1] - '0');
  if (first > 9) return false;
  uint64_t n = 0;
  const char* after = nullptr;
  if (second > 9) {
    // A single digit, the commonest number of a profile (kinds, small
    // indexes and times, zero hashes), without the word arithmetic.
    n = first;
    after = digits + 1;
  } else {
    // A leading zero is not JSON; more than 18 digits might not fit.
    if (first == 0) return false;
    const size_t count = CountedDigits(digits, n);
    if (count > 18) return false;
    after = digits + count;
  }
  // Digits that run to the end of the text or beyond it, or a number that
  // goes on with a fraction or an exponent (or anything else that cannot
  // end a number): not this path.
  if (after >= end_ || !json_scanner_detail::kEndsNumber[static_cast<unsigned char>(*after)]) {
    return false;
  }
  out = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  p_ = after;
  return true;
}

}  // namespace halvoren::utils
