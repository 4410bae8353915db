// The two SQL scanners. Each walks the text once: a run of bytes that means
// nothing in the current state is copied (or skipped) as one range, and a "%"
// placeholder or a line comment is copied in one step, so no byte is visited
// twice and a warm scan allocates nothing.
#include "utils/sql.h"

#include <array>
#include <cstddef>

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

using ByteSet = std::array<bool, 256>;

constexpr ByteSet MakeByteSet(std::string_view bytes) {
  ByteSet set{};
  for (const char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// The bytes a scan has to look at one by one in a given state.
constexpr ByteSet kCommentBytes = MakeByteSet("*/");
constexpr ByteSet kBoundPlainBytes = MakeByteSet("'?%*/-");
constexpr ByteSet kBoundLiteralBytes = MakeByteSet("'?%");
constexpr ByteSet kInlineLiteralBytes = MakeByteSet("',\n\r?");

// The first position at or after `from` whose byte is in `set`, else the end.
size_t FindIn(std::string_view sql, size_t from, const ByteSet& set) {
  while (from < sql.size() && !set[static_cast<unsigned char>(sql[from])]) ++from;
  return from;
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

// Outside a literal, a comment and a number, the inline scan writes nothing
// until a digit that starts a number or a byte with a rule of its own; the
// bytes before only decide `alphabet`. Returns the position of that byte (or
// the end), with `alphabet` as those bytes leave it.
size_t SkipPlainBytes(std::string_view sql, size_t i, bool& alphabet) {
  for (; i < sql.size(); ++i) {
    const PlainByte kind = kPlainBytes[static_cast<unsigned char>(sql[i])];
    if (kind == PlainByte::kRule || (kind == PlainByte::kDigit && !alphabet)) break;
    if (kind != PlainByte::kDigit) alphabet = kind == PlainByte::kWord;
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
      const size_t special = FindIn(sql, i, kCommentBytes);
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
      i = FindIn(sql, i, kBoundLiteralBytes);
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

    const size_t special = FindIn(sql, i, kBoundPlainBytes);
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
        const size_t line_feed = is(i, sql, '-') ? line_feeds.NextFrom(i + 2) : kNone;
        const size_t copied = line_feed == kNone ? 1 : line_feed + 1 - i;
        builder.append(sql.data() + i, copied);
        i += copied;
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
      i = FindIn(sql, i, kCommentBytes);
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
      const size_t special = FindIn(sql, i, kInlineLiteralBytes);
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
            alphabet = false;
          }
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
