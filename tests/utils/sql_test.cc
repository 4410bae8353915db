// Tests of the SQL scanners: the normalized text and placeholders of the
// bound scan and the parameter text of the inline scan, byte for byte.
#include "utils/sql.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvoren::utils {
namespace {

using Placeholders = std::vector<std::pair<std::string, int64_t>>;

struct SqlCase {
  std::string sql;
  std::string normalized;
  Placeholders placeholders;  // name at position in the normalized text
  std::string parameters;
};

// The placeholders of a bound scan as (name, position) pairs.
Placeholders PlaceholdersOf(const SQLBoundParameters& bound) {
  Placeholders got;
  for (size_t i = 0; i < bound.placeholders.size(); ++i) {
    got.emplace_back(std::string(bound.Name(i)), bound.placeholders[i].index);
  }
  return got;
}

void ExpectScans(const SqlCase& c, SQLBoundParameters& bound, std::string& inline_params) {
  ParseSQLBoundParameter(c.sql, bound);
  EXPECT_EQ(bound.builder, c.normalized) << c.sql;
  EXPECT_EQ(PlaceholdersOf(bound), c.placeholders) << c.sql;
  ParseSQLInlineParameter(c.sql, inline_params);
  EXPECT_EQ(inline_params, c.parameters) << c.sql;
}

const std::vector<SqlCase>& Cases() {
  static const std::vector<SqlCase> cases = {
      // Worked examples. A "?" inside a quoted literal is dropped from the
      // parameter text (xy, 50%, ab).
      {"SELECT * FROM t WHERE a = ? AND b = 'x?y' -- c ?\n AND d = %s",
       "SELECT * FROM t WHERE a = ? AND b = '?$' -- c ?\n AND d = %s",
       {{"?", 26}, {"%s", 57}},
       "xy,"},
      {"SELECT * FROM t1 WHERE a = 10 AND b = 'x,y' AND c IN (1.5, -2)",
       "SELECT * FROM t1 WHERE a = 10 AND b = '$' AND c IN (1.5, -2)",
       {},
       "10,x_h5_c_y,1.5,2,"},
      {"UPDATE t SET a = %(name)s WHERE id = %(id)s",
       "UPDATE t SET a = %(name)s WHERE id = %(id)s",
       {{"%(name)s", 17}, {"%(id)s", 37}},
       ""},
      {"INSERT INTO t VALUES (%s,%s)", "INSERT INTO t VALUES (%s,%s)", {{"%s,%s)", 22}}, ""},
      {"/* a */ b = ?", "/* a */ b = ?", {{"?", 12}}, ""},
      {"x -- tail ?", "x -- tail ?", {{"?", 10}}, ""},
      {"x -- tail ?\n", "x -- tail ?\n", {}, ""},
      {"a = %", "a = %", {{"%", 4}}, ""},
      {"a = 'it''s'", "a = '$''$'", {}, "it,s,"},
      {"a = 'abc", "a = '", {}, "abc"},
      {"a = ''", "a = '$'", {}, ","},
      {"'50%?'", "'%?$'", {}, "50%,"},
      {"'a?b'", "'?$'", {}, "ab,"},
      {"t1 x_2 t.5", "t1 x_2 t.5", {}, ""},
      {"1.5E3 1-2 1e5 ", "1.5E3 1-2 1e5 ", {}, "1.5E3,1-2,1,"},
      {"-2 ", "-2 ", {}, "2,"},
      {"1'a' ", "1'$' ", {}, "1a,,"},
      {"a = 5", "a = 5", {}, "5"},

      // Empty text.
      {"", "", {}, ""},
      // An unclosed literal keeps only its opening quote (and what stays of
      // its bytes) and gets no closing comma; nothing in it is a placeholder.
      {"a = 'x ? %s", "a = '?%", {}, "x  %s"},
      // Dashes without a line feed after them are ordinary: the rest is SQL.
      {"-- 'x' ?", "-- '$' ?", {{"?", 7}}, "x,"},
      {"a ---- ? 5", "a ---- ? 5", {{"?", 7}}, "5"},
      {"a --- /* ? */ ? -", "a --- /* ? */ ? -", {{"?", 14}}, ""},
      {"7 ---", "7 ---", {}, "7,"},
      // A line comment is copied whole and nothing inside it counts.
      {"-- ? 'x' 5 %s\n? 6", "-- ? 'x' 5 %s\n? 6", {{"?", 14}}, "6"},
      {"5 --x 7\n6", "5 --x 7\n6", {}, "5,6"},
      {"a--x\n5", "a--x\n5", {}, "5"},
      // "?" and "%" inside a literal or a block comment are no placeholders.
      {"/* %s ? 5 */ '%s' ?", "/* %s ? 5 */ '%$' ?", {{"?", 18}}, "%s,"},
      // The name of a "%" placeholder ends at a blank only.
      {"%(a)s,\t'x'\n) %s", "%(a)s,\t'x'\n) %s", {{"%(a)s,\t'x'\n)", 0}, {"%s", 13}}, "x,"},
      // A block comment ends at the first "*/", also after a nested "/*".
      {"/* a /* b */ ? /* c */ 7", "/* a /* b */ ? /* c */ 7", {{"?", 13}}, "7"},
      // The "*" of an opening "/*" cannot close the comment.
      {"/*/ ? 1 */ ? 2", "/*/ ? 1 */ ? 2", {{"?", 11}}, "2"},
      // A "*/" outside a comment takes its "/": "*/*" opens nothing.
      {"*/*5 ?", "*/*5 ?", {{"?", 5}}, "5,"},
      // Quotes, "*" and "/" inside a literal; a comment cannot begin there.
      {"'a/*b*/c' ?", "'$' ?", {{"?", 4}}, "a/*b*/c,"},
      // No digit right after a letter, "_", "." or "E" starts a number.
      {"E5 .5 x9 _1 (3", "E5 .5 x9 _1 (3", {}, "3"},
      // A "?" outside a literal is dropped and changes nothing else.
      {"a = 5?6 x?7", "a = 5?6 x?7", {{"?", 5}, {"?", 9}}, "56,"},
      // Line ends, blanks, tabs, commas, "*", "/" and other bytes end a word
      // (and a number).
      {"x\n5 y\r6 z\t7 w,8 v*9 u/1", "x\n5 y\r6 z\t7 w,8 v*9 u/1", {}, "5,6,7,8,9,1"},
      {"5=6)7", "5=6)7", {}, "5,6,7"},
      // Line ends inside a literal are kept; they still end a number that a
      // digit right before the quote began.
      {"'a\r\nb' 1'c\nd'", "'$' 1'$'", {}, "a\r\nb,1c\n,d,"},
      // Bytes of 0x80 and above are copied as they are and count one
      // position each; they end a word.
      {"\xc3\xa9 = ? AND n = '\xc3\xbc' AND m = 5\xc3\xa9",
       "\xc3\xa9 = ? AND n = '$' AND m = 5\xc3\xa9",
       {{"?", 5}},
       "\xc3\xbc,5,"},
      {"'\x80\xff' \xfe? %\xff", "'$' \xfe? %\xff", {{"?", 5}, {"%\xff", 7}}, "\x80\xff,"},
      {"\xe2\x88\x91"
       "5",
       "\xe2\x88\x91"
       "5",
       {},
       "5"},
  };
  return cases;
}

TEST(SqlScanTest, NormalizesTextAndExtractsParameters) {
  for (const SqlCase& c : Cases()) {
    SQLBoundParameters bound;
    std::string inline_params;
    ExpectScans(c, bound, inline_params);
  }
}

// Outputs reused from call to call, in any order, give what fresh ones give:
// nothing of an earlier (longer) text is left over.
TEST(SqlScanTest, ReusedOutputsHoldNoStaleState) {
  const std::vector<SqlCase>& cases = Cases();
  SQLBoundParameters bound;
  std::string inline_params;
  for (const SqlCase& c : cases) ExpectScans(c, bound, inline_params);
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) ExpectScans(*it, bound, inline_params);

  // A long text with many placeholders, then an empty one.
  std::string long_sql;
  for (int k = 0; k < 200; ++k) long_sql += "a = ? AND b = 'x' AND c = 12 AND ";
  ParseSQLBoundParameter(long_sql, bound);
  ParseSQLInlineParameter(long_sql, inline_params);
  EXPECT_EQ(bound.placeholders.size(), 200u);
  ExpectScans({"", "", {}, ""}, bound, inline_params);
}

// A long run of dashes without a line feed, then one with a line feed far
// behind it: both are scanned correctly.
TEST(SqlScanTest, LongDashRuns) {
  const std::string dashes(10000, '-');
  SQLBoundParameters bound;
  std::string inline_params;
  ExpectScans({dashes + " ? 5", dashes + " ? 5", {{"?", 10001}}, "5"}, bound, inline_params);
  ExpectScans(
      {"? " + dashes + " ? 5\n? 6", "? " + dashes + " ? 5\n? 6", {{"?", 0}, {"?", 10007}}, "6"},
      bound, inline_params);
}

}  // namespace
}  // namespace halvoren::utils
