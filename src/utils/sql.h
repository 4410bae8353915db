// The two scanners that take an SQL text apart for a profile entry:
// ParseSQLBoundParameter finds the placeholders of bound parameters and
// normalizes the text (quoted literals emptied); ParseSQLInlineParameter
// collects the literals written into the text as one comma-separated text.
// Both are one pass over the bytes; bytes of 0x80 and above are ordinary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::utils {

// One placeholder: its name is the `length` bytes at `index` of the
// normalized text (a placeholder's name is always copied there whole).
struct SQLPlaceholder {
  int64_t index = 0;
  size_t length = 0;
};

// Result of the bound scan. Reused between calls: Parse* clears it but keeps
// its capacity, so a warm scan allocates nothing.
struct SQLBoundParameters {
  std::string builder;                       // the normalized text
  std::vector<SQLPlaceholder> placeholders;  // in order of appearance

  std::string_view Name(size_t i) const {
    return std::string_view(builder).substr(static_cast<size_t>(placeholders[i].index),
                                            placeholders[i].length);
  }
};

// Fills `out` (cleared first) with the normalized text of `sql` and its
// placeholders.
void ParseSQLBoundParameter(std::string_view sql, SQLBoundParameters& out);

// Fills `parameterBuilder` (cleared first) with the inline literals of `sql`,
// each completed one followed by ","; a "," inside a quoted literal becomes
// "_h5_c_".
void ParseSQLInlineParameter(std::string_view sql, std::string& parameterBuilder);

}  // namespace halvoren::utils
