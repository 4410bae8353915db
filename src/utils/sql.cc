// The two SQL scanners, as machines that are stepped along the text. Each
// walks it once: a run of bytes that means nothing in the current state is
// copied (or skipped) as one range, and a "%" placeholder or a line comment
// is copied in one step; a warm scan allocates nothing. Run together, the
// runs that both would take alike are taken once for both.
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

// The bound scan as a machine that can be stepped: each Step handles what
// starts at a position (a run of bytes and the byte that ends it, or a
// construct such as a placeholder) and returns where the next one starts.
class BoundScanner {
 public:
  BoundScanner(std::string_view sql, SQLBoundParameters& out)
      : sql_(sql), out_(out), builder_(out.builder), line_feeds_(sql) {
    builder_.clear();
    out_.placeholders.clear();
    // Only a closing quote grows (to "$'"), and each one needs an opening
    // quote before it, so the normalized text never exceeds one and a half
    // times the input: reserving that keeps the scan free of reallocations.
    builder_.reserve(sql.size() + sql.size() / 2 + 1);
  }

  bool InComment() const { return comment_; }
  bool InQuotation() const { return quotation_; }
  // Takes bytes that the current state copies as they are (outside a
  // literal: plain or comment bytes) or drops (inside a literal). Runs that
  // follow one another are copied together, at the next Step or Flush.
  // REQUIRES: `from` is where the last run or step ended.
  void TakeRun(size_t from, size_t to) {
    if (quotation_) return;
    if (pending_to_ != from) {
      Flush();
      pending_from_ = from;
    }
    pending_to_ = to;
  }
  // Copies the runs taken and not yet copied.
  void Flush() {
    builder_.append(sql_.data() + pending_from_, pending_to_ - pending_from_);
    pending_from_ = pending_to_ = 0;
  }

  // REQUIRES: i < sql.size().
  size_t Step(size_t i) {
    if (pending_to_ != 0) Flush();
    const std::string_view sql = sql_;
    std::string& builder = builder_;
    const size_t n = sql.size();
    if (comment_) {
      // Everything is copied; only "*/" (and "/*", whose "*" cannot then
      // close anything) needs a look.
      const size_t special = FindIn(sql, i, kCommentBytes);
      builder.append(sql.data() + i, special - i);
      i = special;
      if (i == n) return n;
      if (sql[i] == '*') {
        if (is2(i, sql, '/', "*/", '*', builder)) {
          ++i;
          comment_ = false;
        }
      } else if (is2(i, sql, '*', "/*", '/', builder)) {
        ++i;
      }
      return i + 1;
    }

    if (quotation_) {
      // The literal's bytes are dropped, but for "?" and "%", which stay.
      i = FindIn(sql, i, kBoundLiteralBytes);
      if (i == n) return n;
      if (sql[i] == '\'') {
        builder.append("$'");
        quotation_ = false;
      } else {
        builder.push_back(sql[i]);
      }
      return i + 1;
    }

    const size_t special = FindIn(sql, i, kBoundPlainBytes);
    builder.append(sql.data() + i, special - i);
    i = special;
    if (i == n) return n;
    switch (sql[i]) {
      case '\'':
        builder.push_back('\'');
        quotation_ = true;
        return i + 1;
      case '?':
        out_.placeholders.push_back({static_cast<int64_t>(builder.size()), 1});
        builder.push_back('?');
        return i + 1;
      case '%': {
        // The name runs from the "%" up to the next blank, whatever it holds.
        const size_t blank = sql.find(' ', i + 1);
        const size_t end = blank == kNone ? n : blank;
        out_.placeholders.push_back({static_cast<int64_t>(builder.size()), end - i});
        const size_t copied = blank == kNone ? end - i : end + 1 - i;
        builder.append(sql.data() + i, copied);
        return i + copied;
      }
      case '*':
        if (is2(i, sql, '/', "*/", '*', builder)) ++i;
        return i + 1;
      case '/':
        if (is2(i, sql, '*', "/*", '/', builder)) {
          ++i;
          comment_ = true;
        }
        return i + 1;
      default: {  // '-'
        // "--" up to a line feed is copied whole; without a line feed after
        // it, the dash is an ordinary byte.
        const size_t line_feed = is(i, sql, '-') ? line_feeds_.NextFrom(i + 2) : kNone;
        const size_t copied = line_feed == kNone ? 1 : line_feed + 1 - i;
        builder.append(sql.data() + i, copied);
        return i + copied;
      }
    }
  }

 private:
  std::string_view sql_;
  SQLBoundParameters& out_;
  std::string& builder_;
  LineFeedFinder line_feeds_;
  bool quotation_ = false;
  bool comment_ = false;
  // The runs taken and not yet copied: [pending_from_, pending_to_).
  size_t pending_from_ = 0;
  size_t pending_to_ = 0;
};

// The inline scan as a machine that can be stepped, as BoundScanner.
class InlineScanner {
 public:
  InlineScanner(std::string_view sql, std::string& out) : sql_(sql), out_(out), line_feeds_(sql) {
    out_.clear();
  }

  bool InComment() const { return comment_; }
  bool InQuotation() const { return quotation_; }
  // Outside a literal, a comment and a number, and not right after a word.
  bool Plain() const { return !comment_ && !quotation_ && !number_; }
  bool& Alphabet() { return alphabet_; }
  // Appends bytes that the current literal copies as they are.
  void TakeLiteralRun(size_t from, size_t to) { out_.append(sql_.data() + from, to - from); }

  // REQUIRES: i < sql.size().
  size_t Step(size_t i) {
    const std::string_view sql = sql_;
    std::string& out = out_;
    const size_t n = sql.size();
    if (comment_) {
      i = FindIn(sql, i, kCommentBytes);
      if (i == n) return n;
      if (sql[i] == '*') {
        if (is(i, sql, '/')) {
          ++i;
          comment_ = false;
        }
      } else if (is(i, sql, '*')) {
        ++i;
      }
      return i + 1;
    }

    if (quotation_) {
      const size_t special = FindIn(sql, i, kInlineLiteralBytes);
      out.append(sql.data() + i, special - i);
      i = special;
      if (i == n) return n;
      switch (sql[i]) {
        case '\'':
          out.push_back(',');
          quotation_ = false;
          alphabet_ = false;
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
          alphabet_ = false;
          EndNumber();
          break;
      }
      return i + 1;
    }

    if (!number_) {
      i = SkipPlainBytes(sql, i, alphabet_);
      if (i == n) return n;
    }
    const char c = sql[i];
    if (IsDigit(c)) {
      // A digit right after a word belongs to a name such as t1.
      if (number_ || !alphabet_) {
        out.push_back(c);
        number_ = true;
      }
      return i + 1;
    }
    switch (c) {
      case '.':
      case 'E':
        if (number_) {
          out.push_back(c);
        } else {
          alphabet_ = true;
        }
        break;
      case '-':
        if (number_) {
          out.push_back(c);
        } else if (is(i, sql, '-')) {
          const size_t line_feed = line_feeds_.NextFrom(i + 2);
          if (line_feed != kNone) {
            i = line_feed;  // skipped through the line feed below
            alphabet_ = false;
          }
        } else {
          alphabet_ = false;
        }
        break;
      case '\'':
        quotation_ = true;
        alphabet_ = false;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
        EndNumber();
        alphabet_ = false;
        break;
      case '*':
        if (is(i, sql, '/')) {
          ++i;
          comment_ = false;
        }
        alphabet_ = false;
        EndNumber();
        break;
      case '/':
        if (is(i, sql, '*')) {
          ++i;
          comment_ = true;
        }
        alphabet_ = false;
        EndNumber();
        break;
      case '?':  // a placeholder, not a literal
        break;
      default:
        EndNumber();
        alphabet_ = IsWordStart(c);
        break;
    }
    return i + 1;
  }

 private:
  void EndNumber() {
    if (number_) {
      out_.push_back(',');
      number_ = false;
    }
  }

  std::string_view sql_;
  std::string& out_;
  LineFeedFinder line_feeds_;
  bool quotation_ = false;
  bool comment_ = false;
  bool number_ = false;    // inside a numeric literal
  bool alphabet_ = false;  // the bytes before continue a word, so a digit is part of a name
};

// What a byte does to a run that both scans take alike outside a literal
// and a comment: ends it (a byte with a rule in either scan), or, for the
// inline scan, continues a word, ends one, or is a digit.
enum class SharedByte : uint8_t { kWord, kOther, kDigit, kStop };

constexpr std::array<SharedByte, 256> MakeSharedBytes() {
  std::array<SharedByte, 256> kinds{};
  for (int b = 0; b < 256; ++b) {
    switch (kPlainBytes[b]) {
      case PlainByte::kWord:
        kinds[b] = SharedByte::kWord;
        break;
      case PlainByte::kDigit:
        kinds[b] = SharedByte::kDigit;
        break;
      default:
        kinds[b] = kBoundPlainBytes[b] || kPlainBytes[b] == PlainByte::kRule ? SharedByte::kStop
                                                                             : SharedByte::kOther;
    }
  }
  return kinds;
}
constexpr std::array<SharedByte, 256> kSharedBytes = MakeSharedBytes();

// Inside a literal, the bytes that either scan looks at.
constexpr ByteSet kSharedLiteralStops = MakeByteSet("'?%,\n\r");

// Outside a literal and a comment, and outside a number for the inline scan:
// the end of the run of bytes that neither scan has a rule for (nor a digit
// that starts a number), with `alphabet` as those bytes leave it.
size_t SharedPlainRun(std::string_view sql, size_t i, bool& alphabet) {
  for (; i < sql.size(); ++i) {
    const SharedByte kind = kSharedBytes[static_cast<unsigned char>(sql[i])];
    if (kind == SharedByte::kStop || (kind == SharedByte::kDigit && !alphabet)) break;
    if (kind != SharedByte::kDigit) alphabet = kind == SharedByte::kWord;
  }
  return i;
}

}  // namespace

void ParseSQLBoundParameter(std::string_view sql, SQLBoundParameters& out) {
  BoundScanner scanner(sql, out);
  for (size_t i = 0; i < sql.size();) i = scanner.Step(i);
}

void ParseSQLInlineParameter(std::string_view sql, std::string& parameterBuilder) {
  InlineScanner scanner(sql, parameterBuilder);
  for (size_t i = 0; i < sql.size();) i = scanner.Step(i);
}

void ParseSQLParameters(std::string_view sql, SQLBoundParameters& bound,
                        std::string& parameterBuilder) {
  BoundScanner b(sql, bound);
  InlineScanner in(sql, parameterBuilder);
  const size_t n = sql.size();
  // Each scan keeps its own position and takes its own steps, the one behind
  // first, so each makes exactly the steps it makes alone. Where both stand
  // at the same byte in the same kind of run, the run is taken once for both.
  size_t bi = 0;
  size_t ii = 0;
  while (bi < n || ii < n) {
    if (bi != ii) {
      // The one behind catches up.
      if (bi < ii) {
        bi = b.Step(bi);
      } else {
        ii = in.Step(ii);
      }
      continue;
    }
    const size_t i = bi;
    size_t end = i;
    if (b.InComment() && in.InComment()) {
      end = FindIn(sql, i, kCommentBytes);
    } else if (b.InQuotation() && in.InQuotation()) {
      end = FindIn(sql, i, kSharedLiteralStops);
      in.TakeLiteralRun(i, end);
    } else if (!b.InComment() && !b.InQuotation() && in.Plain()) {
      end = SharedPlainRun(sql, i, in.Alphabet());
    }
    if (end > i) {
      b.TakeRun(i, end);
      bi = ii = end;
      continue;
    }
    // A byte that only the inline scan has a rule for (a digit, a comma, a
    // line end inside a literal) is one inline step and, for the bound
    // scan, one byte of its run.
    const auto byte = static_cast<unsigned char>(sql[i]);
    if (!b.InComment() && !(b.InQuotation() ? kBoundLiteralBytes : kBoundPlainBytes)[byte]) {
      ii = in.Step(i);
      if (ii == i + 1) {
        b.TakeRun(i, ii);
        bi = ii;
      }
      continue;
    }
    bi = b.Step(bi);
  }
  b.Flush();
}

}  // namespace halvoren::utils
