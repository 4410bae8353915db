// IniDocument: parsing, editing and atomic saving; see ini_document.h.
#include "utils/ini_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "utils/file_io.h"
#include "utils/replace_file.h"

namespace halvoren::utils {
namespace {

// No "\n" here, because Parse has already split the text at it.
constexpr std::string_view kWhitespace = " \t\r\f\v";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsSpace(char c) { return kWhitespace.find(c) != std::string_view::npos; }

std::string_view Trim(std::string_view s) {
  const size_t begin = s.find_first_not_of(kWhitespace);
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kWhitespace);
  return s.substr(begin, end - begin + 1);
}

bool IsCommentStart(char c) { return c == '#' || c == ';'; }

enum class LineKind { kBlank, kComment, kSection, kKey };

struct ParsedLine {
  LineKind kind = LineKind::kBlank;
  std::string_view name;  // the section name or the key
  std::string_view value;
  // The value as written (quotes included) spans [value_begin, value_end).
  size_t value_begin = 0;
  size_t value_end = 0;
  size_t after_equals = 0;  // index just after the "="
};

// Reads the part of a key line after its "=" (starting at `base` in `line`).
void ParseValue(std::string_view line, size_t base, ParsedLine& out) {
  const std::string_view raw = line.substr(base);
  const size_t start = raw.find_first_not_of(kWhitespace);
  if (start != std::string_view::npos && (raw[start] == '"' || raw[start] == '`')) {
    const char quote = raw[start];
    // The closing quote is the first one followed only by whitespace or a
    // comment, so a quoted value may itself hold quotes.
    for (size_t close = raw.find(quote, start + 1); close != std::string_view::npos;
         close = raw.find(quote, close + 1)) {
      // In `k = "a" b" ; note` the second quote is followed by b, so the search goes on; the third
      // is followed by a comment and closes the value, giving `a" b`. When no quote qualifies, the
      // text is read as an unquoted value, opening quote included.
      const std::string_view rest = raw.substr(close + 1);
      const size_t next = rest.find_first_not_of(kWhitespace);
      if (next == std::string_view::npos || IsCommentStart(rest[next])) {
        out.value = raw.substr(start + 1, close - start - 1);
        out.value_begin = base + start;
        out.value_end = base + close + 1;
        return;
      }
    }
  }
  size_t comment = raw.size();
  // A comment inside a line needs whitespace before its mark: "a#b" is a whole value, while "a #b"
  // is the value "a". Only the part after the "=" is searched, so in "k =#b" the value is "#b".
  for (size_t i = 0; i + 1 < raw.size(); ++i) {
    if (IsSpace(raw[i]) && IsCommentStart(raw[i + 1])) {
      comment = i;
      break;
    }
  }
  const std::string_view body = raw.substr(0, comment);
  size_t begin = body.find_first_not_of(kWhitespace);
  // With no value, the empty span sits at the end of the body, which is where Set will insert the
  // new one.
  if (begin == std::string_view::npos) begin = body.size();
  const std::string_view value = Trim(body);
  out.value = value;
  out.value_begin = base + begin;
  out.value_end = base + begin + value.size();
}

// Classifies one line (without its line ending). The error says why the
// line is none of the known kinds.
Result<ParsedLine, std::string_view> ParseLine(std::string_view line) {
  ParsedLine out;
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty()) return out;
  if (IsCommentStart(trimmed.front())) {
    out.kind = LineKind::kComment;
    return out;
  }
  if (trimmed.front() == '[') {
    // The first "]" closes the header, so a section name cannot contain one: "[a]b]" fails for the
    // text after it.
    const size_t close = trimmed.find(']');
    if (close == std::string_view::npos) return Fail(std::string_view("has no closing \"]\""));
    const std::string_view rest = Trim(trimmed.substr(close + 1));
    if (!rest.empty() && !IsCommentStart(rest.front())) {
      return Fail(std::string_view("has text after the section header"));
    }
    out.kind = LineKind::kSection;
    out.name = Trim(trimmed.substr(1, close - 1));
    if (out.name.empty()) return Fail(std::string_view("has an empty section name"));
    return out;
  }
  // Searches the untrimmed line, since the offsets ParseValue records must count any leading
  // whitespace. The first "=" splits the line, so a value may hold more of them but a key may not.
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    return Fail(std::string_view("is neither a [section] header nor a key = value line"));
  }
  out.kind = LineKind::kKey;
  out.name = Trim(line.substr(0, equals));
  if (out.name.empty()) return Fail(std::string_view("has no key before \"=\""));
  out.after_equals = equals + 1;
  ParseValue(line, equals + 1, out);
  return out;
}

bool NeedsQuotes(std::string_view value) {
  // Stricter than the parser, which would read "a#b" back unquoted; any comment mark leads to
  // quotes.
  if (value.find_first_of("#;") != std::string_view::npos) return true;
  if (value.empty()) return false;
  return IsSpace(value.front()) || IsSpace(value.back()) || value.front() == '"' ||
         value.front() == '`';
}

// The ways to write `value`, in order of preference.
std::vector<std::string> Encodings(std::string_view value) {
  std::vector<std::string> encodings;
  if (!NeedsQuotes(value)) encodings.emplace_back(value);
  for (const char quote : {'"', '`'}) {
    std::string quoted(1, quote);
    quoted += value;
    quoted += quote;
    encodings.push_back(std::move(quoted));
  }
  return encodings;
}

// Whether `line` reads back as `key` = `value`.
bool ReadsBackAs(std::string_view line, std::string_view key, std::string_view value) {
  const Result<ParsedLine, std::string_view> parsed = ParseLine(line);
  return parsed && parsed->kind == LineKind::kKey && parsed->name == key && parsed->value == value;
}

}  // namespace

std::optional<std::string> IniSection::Get(std::string_view key) const {
  // Index keeps one entry per key, so the first match is the only one. Keys compare by exact case,
  // and a key with an empty value gives an empty string, not nullopt.
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Result<IniDocument> IniDocument::Load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string text;
  const bool read = ReadAll(fd, text);
  // Saved before close, which may overwrite errno.
  const int read_error = errno;
  ::close(fd);
  if (!read) return Fail(SystemError("read", path, read_error));
  Result<IniDocument> document = Parse(text);
  if (!document) return Fail(path + ": " + document.error());
  return document;
}

Result<IniDocument> IniDocument::Parse(std::string_view text) {
  IniDocument document;
  if (text.starts_with(kBom)) {
    document.bom_ = true;
    text.remove_prefix(kBom.size());
  }
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    Line line;
    // A last line without a newline keeps an empty eol, so Text does not add one. A text ending in
    // "\n" yields no extra empty line after it.
    if (newline == std::string_view::npos) {
      line.text = std::string(text);
      text = {};
    } else {
      line.text = std::string(text.substr(0, newline));
      line.eol = "\n";
      text.remove_prefix(newline + 1);
      // The line ending is kept per line, so a text that mixes "\n" and "\r\n" is written back as
      // it was.
      if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
        line.eol = "\r\n";
      }
    }
    document.lines_.push_back(std::move(line));
  }
  if (Status indexed = document.Index(); !indexed) return Fail(std::move(indexed.error()));
  return document;
}

// Rebuilds every section from lines_, which alone holds the document's content. It must run after
// each change of lines_, because the sections store line numbers that an insertion shifts.
// Pointers to sections obtained earlier are invalid afterwards. A line that does not parse stops
// it with sections_ only partly filled.
Status IniDocument::Index() {
  sections_.clear();
  std::string current;  // the default section until the first header
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Result<ParsedLine, std::string_view> line = ParseLine(lines_[i].text);
    if (!line) {
      return Fail("line " + std::to_string(i + 1) + ": \"" + lines_[i].text + "\" " +
                  std::string(line.error()));
    }
    const ParsedLine& parsed = *line;
    if (parsed.kind == LineKind::kSection) {
      current = std::string(parsed.name);
      // A header that appears again continues the section of that name instead of starting a
      // second one.
      IniSection* section = MutableSection(current);
      if (section == nullptr) {
        section = &sections_.emplace_back();
        section->name_ = current;
      }
      // The anchor is the line after which Set puts a new key. A header serves only while the
      // section has no keys; later each key line takes over, so a repeated header with nothing
      // under it does not move the anchor.
      if (section->entries_.empty()) section->anchor_line_ = i;
    } else if (parsed.kind == LineKind::kKey) {
      IniSection* section = MutableSection(current);
      if (section == nullptr) {  // keys before any header
        section = &sections_.emplace_back();
        section->name_ = current;
      }
      section->anchor_line_ = i;
      bool found = false;
      for (size_t e = 0; e < section->entries_.size(); ++e) {
        // For a repeated key the last value wins, and its line is the one recorded, so Set edits
        // the line that decides the value. The entry keeps the position of the first occurrence.
        if (section->entries_[e].first == parsed.name) {
          section->entries_[e].second = std::string(parsed.value);
          section->key_lines_[e] = i;
          found = true;
          break;
        }
      }
      if (!found) {
        section->entries_.emplace_back(std::string(parsed.name), std::string(parsed.value));
        section->key_lines_.push_back(i);
      }
    }
  }
  return Ok;
}

IniSection* IniDocument::MutableSection(std::string_view name) {
  for (IniSection& section : sections_) {
    if (section.name_ == name) return &section;
  }
  return nullptr;
}

const IniSection* IniDocument::Section(std::string_view name) const {
  for (const IniSection& section : sections_) {
    if (section.name_ == name) return &section;
  }
  return nullptr;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  const IniSection* found = Section(section);
  if (found == nullptr) return std::nullopt;
  return found->Get(key);
}

std::string IniDocument::NewlineStyle() const {
  // The first line decides the style for all added lines; an empty document, or a single line
  // without an ending, gets "\n".
  if (!lines_.empty() && !lines_.front().eol.empty()) return lines_.front().eol;
  return "\n";
}

bool IniDocument::Set(std::string_view section_name, std::string_view key, std::string_view value) {
  // A value lives on one line and nothing can escape a line break, so such a value is refused
  // before anything changes.
  if (value.find_first_of("\r\n") != std::string_view::npos) return false;
  const std::vector<std::string> encodings = Encodings(value);
  const std::string eol = NewlineStyle();
  const std::vector<Line> before = lines_;
  IniSection* section = MutableSection(section_name);

  // An existing key: replace the value part of its last line.
  if (section != nullptr) {
    for (size_t e = 0; e < section->entries_.size(); ++e) {
      if (section->entries_[e].first != key) continue;
      Line& line = lines_[section->key_lines_[e]];
      // The line was indexed as this key's, so it parses as a key line.
      const ParsedLine parsed = *ParseLine(line.text);
      // Keeping both sides preserves indentation and a trailing comment: setting 90 in "port = 80
      // ; note" joins "port = ", "90" and " ; note". Old quotes lie inside the span and go with
      // the value.
      const std::string prefix = line.text.substr(0, parsed.value_begin);
      const std::string suffix = line.text.substr(parsed.value_end);
      // "key =" with no value gets a space before the new one.
      const bool pad = parsed.value_begin == parsed.after_equals && parsed.value.empty();
      for (const std::string& encoded : encodings) {
        std::string text = prefix;
        if (pad) text += ' ';
        text += encoded;
        text += suffix;
        // Checked with the suffix in place, since a kept comment can change where a quoted value
        // ends. If no encoding passes, the line stays as it was.
        if (ReadsBackAs(text, parsed.name, value)) {
          line.text = std::move(text);
          return Index().ok();
        }
      }
      return false;
    }
  }

  std::string key_line;
  for (const std::string& encoded : encodings) {
    std::string text = std::string(key) + (encoded.empty() ? " =" : " = ") + encoded;
    // This also rejects keys the format cannot express: an empty one, one holding "=", or one
    // starting with "#", ";" or "[".
    if (ReadsBackAs(text, key, value)) {
      key_line = std::move(text);
      break;
    }
  }
  if (key_line.empty()) return false;

  if (section != nullptr) {
    // A new key of an existing section: after its last key line.
    const size_t anchor = section->anchor_line_;
    // The anchor may be the last line of a text with no final newline; without an ending, the new
    // key would be joined to it.
    if (lines_[anchor].eol.empty()) lines_[anchor].eol = eol;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(anchor) + 1, Line{key_line, eol});
  } else if (section_name.empty()) {
    // The default section lives before the first header. At the start of a
    // text without a byte order mark, a key beginning with one would read
    // back as the mark followed by another key.
    if (!bom_ && key_line.starts_with(kBom)) return false;
    lines_.insert(lines_.begin(), Line{key_line, eol});
  } else {
    const std::string header = "[" + std::string(section_name) + "]";
    const Result<ParsedLine, std::string_view> parsed = ParseLine(header);
    // Reading the header back refuses names that would change, such as "a]b" or one with outer
    // spaces.
    if (!parsed || parsed->kind != LineKind::kSection || parsed->name != section_name) {
      return false;
    }
    if (!lines_.empty()) {
      if (lines_.back().eol.empty()) lines_.back().eol = eol;
      // Sets the new section apart with one blank line, unless the text already ends in one.
      if (!Trim(lines_.back().text).empty()) lines_.push_back(Line{"", eol});
    }
    lines_.push_back(Line{header, eol});
    lines_.push_back(Line{key_line, eol});
  }
  if (Index().ok()) return true;
  // The index is rebuilt from the restored lines, so both agree again and a failed call leaves the
  // document unchanged.
  lines_ = before;  // not expected: every new line was checked above
  (void)Index();
  return false;
}

std::string IniDocument::Text() const {
  // Lines that Set did not touch come out byte for byte as Parse read them, comments and blank
  // lines included.
  std::string text;
  if (bom_) text += kBom;
  for (const Line& line : lines_) {
    text += line.text;
    text += line.eol;
  }
  return text;
}

Status IniDocument::Save(const std::string& path) const {
  return ReplaceFile(path, Text(), /*durable=*/true);
}

std::optional<bool> ParseIniSwitch(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return true;
  // A key written with no value counts as off; text outside both lists gives nullopt, so the
  // caller can tell it from a real "off".
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0" || lower.empty()) {
    return false;
  }
  return std::nullopt;
}

}  // namespace halvoren::utils
