// IniDocument: an INI file held line by line, so that it can be read, have
// one value changed and be written back with every other byte as it was
// (comments, blank lines, spacing, key spelling, line endings).
//
// Syntax: "[section]" lines; "key = value" lines (whitespace around key and
// value trimmed); comment lines starting with ";" or "#"; blank lines. An
// inline comment starts at whitespace followed by "#" or ";". A value wrapped
// in double quotes or backquotes is unquoted (its content kept verbatim).
// Keys before the first section belong to the default section "". Names are
// case-sensitive; a repeated key's last value wins. Any other line is an
// error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace halvoren::utils {

// One section's keys, as read. Sections repeated in a file are merged.
class IniSection {
 public:
  const std::string& name() const { return name_; }
  // (key, value) pairs in the order the keys first appear; a key given more
  // than once holds its last value.
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  // The key's value, or nullopt when the section has no such key.
  std::optional<std::string> Get(std::string_view key) const;

 private:
  friend class IniDocument;

  std::string name_;
  std::vector<std::pair<std::string, std::string>> entries_;
  std::vector<size_t> key_lines_;  // per entry: the line of its last occurrence
  size_t anchor_line_ = 0;         // last key line of the section, else its last header
};

class IniDocument {
 public:
  // An empty document (no lines, no sections).
  IniDocument() = default;

  // Reads and parses the file at `path`. The error is the system's ("open
  // /x/y.ini: No such file or directory") or the parse error prefixed with
  // the path ("/x/y.ini: line 3: ...").
  static Result<IniDocument> Load(const std::string& path);

  // Parses `text`. The error names the line: line 3: "garbage" is neither a
  // [section] header nor a key = value line.
  static Result<IniDocument> Parse(std::string_view text);

  // The value of `key` in `section`, or nullopt when absent.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // The section named `name`, or nullptr when the document has none. The
  // default section "" is present when keys precede the first header.
  // The pointer is valid until the next Set.
  const IniSection* Section(std::string_view name) const;

  // Sets `key` in `section` to `value`, changing as little text as possible:
  // an existing key has the value part of its last line replaced (indentation,
  // key spelling and an inline comment stay); a new key is inserted after the
  // section's last key line; a new section is appended at the end, after a
  // blank line. A value that would not read back as itself unquoted (it has
  // "#", ";", surrounding whitespace or a leading quote) is written quoted.
  // Returns false, changing nothing, when `value` holds a line break or cannot
  // be quoted so that it reads back unchanged, or when `key` or `section`
  // would not read back as themselves where they would be written.
  bool Set(std::string_view section, std::string_view key, std::string_view value);

  // Writes the document to `path` atomically: a temporary file beside the
  // target is written, synced, given the target's permission bits (0644 for
  // a new file) and renamed over it. A symbolic link at `path` is followed,
  // so the link stays and its target is replaced. On failure the temporary
  // file is removed and the error text returned.
  Status Save(const std::string& path) const;

  // The document's bytes, exactly as Save writes them.
  std::string Text() const;

 private:
  struct Line {
    std::string text;  // without its line ending
    std::string eol;   // "\n", "\r\n", or "" for a last line without one
  };

  // Rebuilds the sections from the lines; fails, naming the line, when a
  // line is malformed.
  Status Index();
  IniSection* MutableSection(std::string_view name);
  std::string NewlineStyle() const;

  bool bom_ = false;  // the text began with a UTF-8 byte order mark
  std::vector<Line> lines_;
  std::vector<IniSection> sections_;
};

// The value of an on/off key: "true", "yes", "on", "1" are on; "false",
// "no", "off", "0" and the empty text are off, in any letter case; anything
// else is nullopt.
std::optional<bool> ParseIniSwitch(std::string_view text);

}  // namespace halvoren::utils
