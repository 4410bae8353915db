// The two SQL scanners. Each walks the text once: a run of bytes that means
// nothing in the current state is copied (or skipped) as one range, and a "%"
// placeholder or a line comment is copied in one step, so no byte is visited
// twice and a warm scan allocates nothing.
#include "utils/sql.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace halvoren::utils {
namespace {

constexpr size_t kNone = std::string_view::npos;

// True when a byte follows position `i` of `sql` and equals `target`.
bool is(size_t i, std::string_view sql, char target) {
  return i + 1 < sql.size() && sql[i + 1] == target;
}

// When `target` follows position `i`, appends `replacement` and returns true
// (the caller then skips that byte); otherwise appends `current`.
bool is2(size_t i, std::string_view sql, char target, std::string_view replacement, char current,
         std::string& out) {
  if (is(i, sql, target)) {
    out.append(replacement);
    return true;
  }
  out.push_back(current);
  return false;
}

// A set of bytes that a scan has to look at one by one in a given state.
// Runs of other bytes are found 16 at a time where the target has SSE2 (all
// of x86-64), and a byte at a time elsewhere and in a text's last bytes.
template <char... kBytes>
struct ByteSet {
  static constexpr std::array<bool, 256> kTable = [] {
    std::array<bool, 256> table{};
    ((table[static_cast<unsigned char>(kBytes)] = true), ...);
    return table;
  }();
  static constexpr bool Contains(char c) { return kTable[static_cast<unsigned char>(c)]; }
#ifdef __SSE2__
  // Bit i set when byte i of the 16 at `p` is in the set.
  static unsigned Mask16(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(kBytes)))), ...);
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
  }
#endif
};

// The bytes a scan has to look at one by one in a given state.
using CommentBytes = ByteSet<'*', '/'>;
using BoundPlainBytes = ByteSet<'\'', '?', '%', '*', '/', '-'>;
using BoundLiteralBytes = ByteSet<'\'', '?', '%'>;
using InlineLiteralBytes = ByteSet<'\'', ',', '\n', '\r', '?'>;

// The bytes looked at one at a time before a search turns to blocks: where
// the bytes a scan stops at come close together (numbers, dashes), the next
// one is found before a block is worth loading.
constexpr size_t kNearBytes = 8;

// The first position at or after `from` whose byte is in `Set`, else the end.
template <typename Set>
[[gnu::noinline]] size_t FindInBlocks(std::string_view sql, size_t from) {
#ifdef __SSE2__
  const size_t n = sql.size();
  for (; from + 16 <= n; from += 16) {
    if (const unsigned mask = Set::Mask16(sql.data() + from)) {
      return from + static_cast<size_t>(std::countr_zero(mask));
    }
  }
  if (from < n && n >= 16) {
    // The last 16 bytes, without those before `from`.
    const unsigned mask = Set::Mask16(sql.data() + n - 16) >> (from - (n - 16));
    return mask != 0 ? from + static_cast<size_t>(std::countr_zero(mask)) : n;
  }
#endif
  while (from < sql.size() && !Set::Contains(sql[from])) ++from;
  return from;
}

// The same, trying the first few bytes inline.
template <typename Set>
[[gnu::always_inline]] inline size_t FindIn(std::string_view sql, size_t from) {
  for (const size_t near = std::min(sql.size(), from + kNearBytes); from < near; ++from) {
    if (Set::Contains(sql[from])) return from;
  }
  return from == sql.size() ? from : FindInBlocks<Set>(sql, from);
}

// Finds the line feed that closes a line comment. A scan only asks about
// later and later positions, so one answer holds until the scan passes it: a
// long run of dashes without a line feed costs one search, not one per dash.
class LineFeedFinder {
 public:
  explicit LineFeedFinder(std::string_view sql) : sql_(sql) {}

  // The first line feed at or after `from`, or kNone.
  // REQUIRES: `from` is not smaller than in the previous call.
  size_t NextFrom(size_t from) {
    if (!searched_ || (found_ != kNone && found_ < from)) {
      found_ = sql_.find('\n', from);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view sql_;
  size_t found_ = kNone;
  bool searched_ = false;
};

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool IsWordStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// What a byte does to the inline scan outside a literal, a comment and a
// number.
enum class PlainByte : uint8_t {
  kWord,   // continues or starts a word: letters, "_", "." and "E"
  kOther,  // ends a word: blanks, "," and every byte without a rule
  kDigit,  // starts a number unless it continues a word
  kRule,   // has a rule of its own: "'", "-", "*", "/", "?"
};

constexpr std::array<PlainByte, 256> MakePlainBytes() {
  std::array<PlainByte, 256> kinds{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    kinds[b] = IsWordStart(c) || c == '.' ? PlainByte::kWord
               : IsDigit(c)               ? PlainByte::kDigit
                                          : PlainByte::kOther;
  }
  for (const char c : std::string_view("'-*/?")) {
    kinds[static_cast<unsigned char>(c)] = PlainByte::kRule;
  }
  return kinds;
}
constexpr std::array<PlainByte, 256> kPlainBytes = MakePlainBytes();

// The first position at or after `from` whose byte has a rule of its own or
// is a digit (the bytes at which SkipPlainBytes may stop), else the end.
[[gnu::noinline]] size_t FindRuleOrDigit(std::string_view sql, size_t from) {
#ifdef __SSE2__
  using Rules = ByteSet<'\'', '-', '*', '/', '?'>;
  const auto mask16 = [](const char* p) {
    // A digit is a byte whose distance above "0" is at most 9, unsigned.
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i above_zero =
        _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
    return Rules::Mask16(p) | static_cast<unsigned>(_mm_movemask_epi8(
                                  _mm_cmpeq_epi8(_mm_max_epu8(above_zero, nine), nine)));
  };
  const size_t n = sql.size();
  for (; from + 16 <= n; from += 16) {
    if (const unsigned mask = mask16(sql.data() + from)) {
      return from + static_cast<size_t>(std::countr_zero(mask));
    }
  }
  if (from < n && n >= 16) {
    const unsigned mask = mask16(sql.data() + n - 16) >> (from - (n - 16));
    return mask != 0 ? from + static_cast<size_t>(std::countr_zero(mask)) : n;
  }
#endif
  while (from < sql.size()) {
    const PlainByte kind = kPlainBytes[static_cast<unsigned char>(sql[from])];
    if (kind == PlainByte::kRule || kind == PlainByte::kDigit) break;
    ++from;
  }
  return from;
}

// Outside a literal, a comment and a number, the inline scan writes nothing
// until a digit that starts a number or a byte with a rule of its own; the
// bytes before only decide `alphabet`. Returns the position of that byte (or
// the end), with `alphabet` as those bytes leave it.
size_t SkipPlainBytes(std::string_view sql, size_t i, bool& alphabet) {
  // The first few bytes one at a time (see kNearBytes).
  for (const size_t near = std::min(sql.size(), i + kNearBytes); i < near; ++i) {
    const PlainByte kind = kPlainBytes[static_cast<unsigned char>(sql[i])];
    if (kind == PlainByte::kRule || (kind == PlainByte::kDigit && !alphabet)) return i;
    if (kind != PlainByte::kDigit) alphabet = kind == PlainByte::kWord;
  }
  while (i < sql.size()) {
    const size_t stop = FindRuleOrDigit(sql, i);
    // The bytes before `stop` are words' bytes and others; the last of them
    // decides `alphabet`.
    if (stop > i) {
      alphabet = kPlainBytes[static_cast<unsigned char>(sql[stop - 1])] == PlainByte::kWord;
    }
    if (stop == sql.size() ||
        kPlainBytes[static_cast<unsigned char>(sql[stop])] == PlainByte::kRule || !alphabet) {
      return stop;
    }
    // A digit inside a word, such as the 1 of t1: it leaves `alphabet` on.
    i = stop + 1;
  }
  return i;
}

}  // namespace

void ParseSQLBoundParameter(std::string_view sql, SQLBoundParameters& out) {
  std::string& builder = out.builder;
  builder.clear();
  out.placeholders.clear();
  // Only a closing quote grows (to "$'"), and each one needs an opening quote
  // before it, so the normalized text never exceeds one and a half times the
  // input: reserving that keeps the scan free of reallocations.
  builder.reserve(sql.size() + sql.size() / 2 + 1);

  LineFeedFinder line_feeds(sql);
  bool quotation = false;
  bool comment = false;
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    if (comment) {
      // Everything is copied; only "*/" (and "/*", whose "*" cannot then
      // close anything) needs a look.
      const size_t special = FindIn<CommentBytes>(sql, i);
      builder.append(sql.data() + i, special - i);
      i = special;
      if (i == n) break;
      if (sql[i] == '*') {
        if (is2(i, sql, '/', "*/", '*', builder)) {
          ++i;
          comment = false;
        }
      } else if (is2(i, sql, '*', "/*", '/', builder)) {
        ++i;
      }
      ++i;
      continue;
    }

    if (quotation) {
      // The literal's bytes are dropped, but for "?" and "%", which stay.
      i = FindIn<BoundLiteralBytes>(sql, i);
      if (i == n) break;
      if (sql[i] == '\'') {
        builder.append("$'");
        quotation = false;
      } else {
        builder.push_back(sql[i]);
      }
      ++i;
      continue;
    }

    const size_t special = FindIn<BoundPlainBytes>(sql, i);
    builder.append(sql.data() + i, special - i);
    i = special;
    if (i == n) break;
    switch (sql[i]) {
      case '\'':
        builder.push_back('\'');
        quotation = true;
        ++i;
        break;
      case '?':
        out.placeholders.push_back({static_cast<int64_t>(builder.size()), 1});
        builder.push_back('?');
        ++i;
        break;
      case '%': {
        // The name runs from the "%" up to the next blank, whatever it holds.
        const size_t blank = sql.find(' ', i + 1);
        const size_t end = blank == kNone ? n : blank;
        out.placeholders.push_back({static_cast<int64_t>(builder.size()), end - i});
        const size_t copied = blank == kNone ? end - i : end + 1 - i;
        builder.append(sql.data() + i, copied);
        i += copied;
        break;
      }
      case '*':
        if (is2(i, sql, '/', "*/", '*', builder)) ++i;
        ++i;
        break;
      case '/':
        if (is2(i, sql, '*', "/*", '/', builder)) {
          ++i;
          comment = true;
        }
        ++i;
        break;
      default: {  // '-'
        // "--" up to a line feed is copied whole; without a line feed after
        // it, the dash is an ordinary byte.
        const bool pair = is(i, sql, '-');
        const size_t line_feed = pair ? line_feeds.NextFrom(i + 2) : kNone;
        size_t end = i + 1;
        if (line_feed != kNone) {
          end = line_feed + 1;
        } else if (pair) {
          // No line feed follows, so no later dash of the run starts a
          // comment either: the run is copied in one step, not a pass of
          // the loop a dash.
          while (end < n && sql[end] == '-') ++end;
        }
        builder.append(sql.data() + i, end - i);
        i = end;
        break;
      }
    }
  }
}

void ParseSQLInlineParameter(std::string_view sql, std::string& parameterBuilder) {
  std::string& out = parameterBuilder;
  out.clear();

  LineFeedFinder line_feeds(sql);
  bool quotation = false;
  bool comment = false;
  bool number = false;    // inside a numeric literal
  bool alphabet = false;  // the bytes before continue a word, so a digit is part of a name
  const auto end_number = [&] {
    if (number) {
      out.push_back(',');
      number = false;
    }
  };

  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    if (comment) {
      i = FindIn<CommentBytes>(sql, i);
      if (i == n) break;
      if (sql[i] == '*') {
        if (is(i, sql, '/')) {
          ++i;
          comment = false;
        }
      } else if (is(i, sql, '*')) {
        ++i;
      }
      ++i;
      continue;
    }

    if (quotation) {
      const size_t special = FindIn<InlineLiteralBytes>(sql, i);
      out.append(sql.data() + i, special - i);
      i = special;
      if (i == n) break;
      switch (sql[i]) {
        case '\'':
          out.push_back(',');
          quotation = false;
          alphabet = false;
          break;
        case ',':
          // Keeps the commas of the parameter text for separating literals.
          out.append("_h5_c_");
          break;
        case '?':
          // Dropped: the parameter text never holds a "?", inside a literal
          // or out of one.
          break;
        default:  // line feed, carriage return
          out.push_back(sql[i]);
          alphabet = false;
          end_number();
          break;
      }
      ++i;
      continue;
    }

    if (!number) {
      i = SkipPlainBytes(sql, i, alphabet);
      if (i == n) break;
    }
    const char c = sql[i];
    if (IsDigit(c)) {
      // A digit right after a word belongs to a name such as t1.
      if (number || !alphabet) {
        out.push_back(c);
        number = true;
      }
      ++i;
      continue;
    }
    switch (c) {
      case '.':
      case 'E':
        if (number) {
          out.push_back(c);
        } else {
          alphabet = true;
        }
        break;
      case '-':
        if (number) {
          out.push_back(c);
        } else if (is(i, sql, '-')) {
          const size_t line_feed = line_feeds.NextFrom(i + 2);
          if (line_feed != kNone) {
            i = line_feed;  // skipped through the line feed below
          } else {
            // No line feed follows, so none of the dashes that follow starts
            // a comment either: the whole run writes nothing, and its last
            // dash ends a word. Taken in one step, not a pass of the loop a
            // dash.
            while (i + 1 < n && sql[i + 1] == '-') ++i;
          }
          alphabet = false;
        } else {
          alphabet = false;
        }
        break;
      case '\'':
        quotation = true;
        alphabet = false;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
        end_number();
        alphabet = false;
        break;
      case '*':
        if (is(i, sql, '/')) {
          ++i;
          comment = false;
        }
        alphabet = false;
        end_number();
        break;
      case '/':
        if (is(i, sql, '*')) {
          ++i;
          comment = true;
        }
        alphabet = false;
        end_number();
        break;
      case '?':  // a placeholder, not a literal
        break;
      default:
        end_number();
        alphabet = IsWordStart(c);
        break;
    }
    ++i;
  }
}

}  // namespace halvoren::utils
