// The SQL execution entry: parameter styles and the lookup of each
// placeholder's value, the value texts, the inline pieces, the registered
// text and its hash, and when the registration happens.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/command/profile_decoding.h"
#include "protocol/types/text_record.h"
#include "support/log_capture.h"
#include "utils/failure.h"

namespace halvoren::profile {
namespace {

using agent::command::NewData;

// One SQL entry with the given query, style and "params" (omitted when
// `params` is empty).
std::string SqlEntry(std::string_view query, std::string_view format, std::string_view params) {
  // Query and format are pasted in without escaping, so a double quote or stray backslash in
  // either would break the JSON. The params text is raw JSON too, which lets a caller pass a list
  // or an object.
  std::string json =
      R"({"type":48,"index":1,"parent_index":0,"start_time":10,"start_cpu":1,"elapsed_time":2,"elapsed_cpu":3,"query":")";
  json.append(query).append(R"(","format":")").append(format).append("\"");
  if (!params.empty()) json.append(",\"params\":").append(params);
  json.append(R"(,"db":24,"host":"db","port":3306,"method":1,"error_hash":0})");
  return json;
}

// What a bound entry should hold.
struct Expected {
  std::string key;
  std::string value;
  ParamType type;
  // Byte offset of the placeholder in the query. The end is one past its last byte, so "%s" found
  // at 17 gives 17 and 19.
  int64_t start;
  int64_t end;
};

// Runs NewData on JSON text with a recording callback in place of a real text registry. The
// parser, the call list and the decoded data are shared by all decodes within one test, so a
// reference from DecodeSql should be read before the next decode.
class SqlEntryTest : public ::testing::Test {
 protected:
  void Decode(const std::string& entries) {
    simdjson::dom::element root;
    // ASSERT_EQ needs a function returning void and leaves only Decode when it fails; the calling
    // test goes on. The parsed elements live in parser_ and are valid only until its next parse.
    ASSERT_EQ(parser_.parse(entries).get(root), simdjson::SUCCESS) << entries;
    NewData(1, 2, root.get_array().value(), record_text_, data_);
  }

  // Decodes one SQL entry and returns its content.
  const DBExecute& DecodeSql(std::string_view query, std::string_view format,
                             std::string_view params) {
    Decode("[" + SqlEntry(query, format, params) + "]");
    // Both at(0) and std::get throw when there is no entry or it holds another content type, so a
    // wrong decode cannot pass as an empty DBExecute. The reference points into data_.
    return std::get<DBExecute>(data_.Profiles.at(0).Content);
  }

  static void ExpectBound(const DBExecute& sql, const std::vector<Expected>& expected,
                          const std::string& what) {
    // The sizes must agree before the loop indexes BoundParams by the expected count.
    ASSERT_EQ(sql.BoundParams.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
      const BoundParam& param = sql.BoundParams[i];
      EXPECT_EQ(param.Key, expected[i].key) << what << " #" << i;
      EXPECT_EQ(param.Value(), expected[i].value) << what << " #" << i;
      EXPECT_EQ(param.ParamType, expected[i].type) << what << " #" << i;
      EXPECT_EQ(param.StartIndex, expected[i].start) << what << " #" << i;
      EXPECT_EQ(param.EndIndex, expected[i].end) << what << " #" << i;
    }
  }

  simdjson::dom::parser parser_;
  std::vector<std::string> calls_;  // "text:<kind>:<text>" per registration
  std::function<int32_t(records::TextRecordType, std::string_view)> record_text_ =
      [this](records::TextRecordType kind, std::string_view text) {
        // The text is copied because the view need not outlive the call. Returning the real
        // TextHash lets a test compare QueryHash with a hash it computes itself.
        calls_.push_back("text:" + std::to_string(kind) + ":" + std::string(text));
        return records::TextHash(text);
      };
  Data data_;
};

// What a placeholder without a usable value yields: it still takes its slot in BoundParams, but
// key, value and both offsets are blank, so later placeholders keep their positions.
const Expected kEmpty{"", "", BoundParamEmptyType, 0, 0};

TEST_F(SqlEntryTest, ValuesByStyle) {
  struct Case {
    const char* name;
    const char* query;
    const char* format;
    const char* params;
    std::vector<Expected> bound;
  };
  // The "format" style takes values by position, "pyformat" by the name inside "%(...)s", and
  // other styles only count placeholders. In the named case "%(name)s" starts at byte 17 and is 8
  // bytes long, so it ends at 25; " WHERE id = " adds 12, which puts "%(id)s" at 37 to 43. A
  // container of the wrong kind leaves the slots blank instead of failing, and ":b" is not counted
  // as a placeholder.
  const Case cases[] = {
      {"format, positional values",
       "UPDATE t SET a = %s WHERE b = ?",
       "format",
       R"(["x", 7])",
       {{"%s", "x", BoundParamStringType, 17, 19}, {"?", "7", BoundParamNumericType, 30, 31}}},
      {"format, fewer values than placeholders",
       "a = ? AND b = ? AND c = ?",
       "format",
       R"([1, 2])",
       {{"?", "1", BoundParamNumericType, 4, 5},
        {"?", "2", BoundParamNumericType, 14, 15},
        kEmpty}},
      {"format, params an object", "a = ? AND b = ?", "format", R"({"a":1})", {kEmpty, kEmpty}},
      {"format, no params", "a = ?", "format", "", {kEmpty}},
      {"pyformat, named values",
       "UPDATE t SET a = %(name)s WHERE id = %(id)s",
       "pyformat",
       R"({"id":12,"name":"Ann","other":1})",
       {{"%(name)s", "Ann", BoundParamStringType, 17, 25},
        {"%(id)s", "12", BoundParamNumericType, 37, 43}}},
      {"pyformat, a key the map lacks", "a = %(gone)s", "pyformat", R"({"id":1})", {kEmpty}},
      {"pyformat, two-byte placeholder", "a = %s", "pyformat", R"({"":1,"s":2})", {kEmpty}},
      {"pyformat, a later duplicate key wins",
       "a = %(k)s",
       "pyformat",
       R"({"k":"first","k":"second"})",
       {{"%(k)s", "second", BoundParamStringType, 4, 9}}},
      {"pyformat, params a list", "a = %(id)s", "pyformat", R"([1])", {kEmpty}},
      {"other style: placeholders count, no values",
       "a = ? AND b = :b",
       "qmark",
       R"([1, 2])",
       {kEmpty}},
      {"other style, three placeholders",
       "? ? %s",
       "named",
       R"({"s":1})",
       {kEmpty, kEmpty, kEmpty}},
      {"style compared byte for byte", "a = %s", "Format", R"([1])", {kEmpty}},
  };
  for (const Case& c : cases) {
    const DBExecute& sql = DecodeSql(c.query, c.format, c.params);
    ExpectBound(sql, c.bound, c.name);
  }
}

// "%(id)s," is one placeholder (a name ends only at a blank): its key is
// "id)" plus the comma's share, so "id" alone does not match.
TEST_F(SqlEntryTest, PlaceholderWithACommaBeforeTheBlank) {
  // The list starts after 22 bytes. "%(id)s," takes 7 and ends at 29; after the blank, "%(name)s)"
  // runs from 30 to 39, its last byte being the parenthesis that closes VALUES.
  const char* query = "INSERT INTO t VALUES (%(id)s, %(name)s)";
  ExpectBound(DecodeSql(query, "pyformat", R"({"id":1,"name":"n"})"), {kEmpty, kEmpty},
              "no such keys");
  // The raw string needs the delimiter j because the JSON itself contains a parenthesis followed
  // by a quote, which would end a plain raw string. The lookup key fits the placeholder less two
  // bytes at either end: "%(id)s," leaves "id)".
  ExpectBound(DecodeSql(query, "pyformat", R"j({"id)":1,"name)":"n"})j"),
              {{"%(id)s,", "1", BoundParamNumericType, 22, 29},
               {"%(name)s)", "n", BoundParamStringType, 30, 39}},
              "keys with the closing parenthesis");
}

TEST_F(SqlEntryTest, ValueKinds) {
  struct Case {
    const char* value;
    Expected bound;
  };
  // Type follows the JSON kind, not the text: "7" in quotes stays a string. An empty string is
  // still a bound value with key and offsets, unlike true, null or a nested container. Numbers
  // print in general form, with an exponent from a million up (1e+06) and digits kept as far as a
  // double holds them, so 18446744073709551615 becomes 1.8446744073709552e+19.
  const Case cases[] = {
      {R"("7")", {"?", "7", BoundParamStringType, 4, 5}},
      {R"("")", {"?", "", BoundParamStringType, 4, 5}},
      {R"("a\"b")", {"?", "a\"b", BoundParamStringType, 4, 5}},
      {"1000000", {"?", "1e+06", BoundParamNumericType, 4, 5}},
      {"1.5", {"?", "1.5", BoundParamNumericType, 4, 5}},
      {"-3", {"?", "-3", BoundParamNumericType, 4, 5}},
      {"0.0001", {"?", "0.0001", BoundParamNumericType, 4, 5}},
      {"12345678901", {"?", "1.2345678901e+10", BoundParamNumericType, 4, 5}},
      {"18446744073709551615", {"?", "1.8446744073709552e+19", BoundParamNumericType, 4, 5}},
      {"true", kEmpty},
      {"false", kEmpty},
      {"null", kEmpty},
      {"[1]", kEmpty},
      {R"({"a":1})", kEmpty},
  };
  for (const Case& c : cases) {
    // The value becomes the only element of the list, which position 0 binds to the single "?" at
    // bytes 4 to 5.
    const std::string params = std::string("[") + c.value + "]";
    ExpectBound(DecodeSql("a = ?", "format", params), {c.bound}, c.value);
  }
}

TEST_F(SqlEntryTest, EndIndexMinusStartIndexIsTheKeyLength) {
  const DBExecute& sql = DecodeSql("SELECT ? , %(long_name)s , %s", "format", R"([1,2,3])");
  ASSERT_EQ(sql.BoundParams.size(), 3u);
  for (const BoundParam& param : sql.BoundParams) {
    EXPECT_EQ(param.EndIndex - param.StartIndex, static_cast<int64_t>(param.Key.size()));
  }
  // A blank slot would also satisfy the loop above, since 0 - 0 equals an empty key's length, so
  // the first placeholder is checked by its text and its width as well.
  EXPECT_EQ(sql.BoundParams[0].Key, "?");
  EXPECT_EQ(sql.BoundParams[0].EndIndex - sql.BoundParams[0].StartIndex, 1);
}

TEST_F(SqlEntryTest, InlinePieces) {
  struct Case {
    const char* query;
    std::vector<std::string_view> pieces;
  };
  // Numbers and quoted strings each give a piece, and the end of the query gives a last one. In "a
  // = 1 AND b = 'x'" the 1 ends at a blank, x at its quote, and nothing is left for the end, hence
  // the final empty piece; in "a = 5" the end itself delivers the 5. A comma inside a quoted
  // string comes out as "_h5_c_".
  const Case cases[] = {
      {"SELECT * FROM t", {""}},
      {"", {""}},
      {"a = 1 AND b = 'x'", {"1", "x", ""}},
      {"a = 5", {"5"}},
      {"a = 'p,q' AND b = ''", {"p_h5_c_q", "", ""}},
  };
  for (const Case& c : cases) {
    const DBExecute& sql = DecodeSql(c.query, "format", "");
    // Copied into a vector of views so that the comparison is by content and does not depend on
    // the container type of InlineParams.
    EXPECT_EQ(std::vector<std::string_view>(sql.InlineParams.begin(), sql.InlineParams.end()),
              c.pieces)
        << c.query;
  }
}

TEST_F(SqlEntryTest, RegistersTheNormalizedText) {
  const DBExecute& first = DecodeSql("SELECT * FROM t WHERE a = 'x' AND b = ?", "format", "");
  // Copied now, because first refers into data_, which the following decodes write again.
  const int32_t first_hash = first.QueryHash;
  const int32_t second_hash =
      DecodeSql("SELECT * FROM t WHERE a = 'something else' AND b = ?", "format", "").QueryHash;
  const int32_t third_hash =
      DecodeSql("SELECT * FROM t WHERE a = 'x' AND b = 5", "format", "").QueryHash;
  const int32_t fourth_hash =
      DecodeSql("SELECT * FROM t WHERE a = 'x' AND b = 6", "format", "").QueryHash;
  EXPECT_EQ(first_hash, second_hash);
  // Only quoted strings are replaced by '$'. A bare number stays in the text, so b = 5 and b = 6
  // register as two different texts.
  EXPECT_NE(third_hash, fourth_hash);
  EXPECT_EQ(first_hash, records::TextHash("SELECT * FROM t WHERE a = '$' AND b = ?"));
  // A repeated text is passed to the callback again; the decoder does not filter duplicates
  // between decodes.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "text:2:SELECT * FROM t WHERE a = '$' AND b = ?",
                        "text:2:SELECT * FROM t WHERE a = '$' AND b = ?",
                        "text:2:SELECT * FROM t WHERE a = '$' AND b = 5",
                        "text:2:SELECT * FROM t WHERE a = '$' AND b = 6",
                    }));
}

// The text is registered before the keys after "params" are read: a failure
// there comes after the registration; a failure in "query" or "format"
// comes before it.
TEST_F(SqlEntryTest, RegistrationComesBeforeTheRestOfTheEntry) {
  struct Case {
    std::string entry;
    const char* text;
    // Callback calls expected before the failure: 1 when the broken key is read after the
    // registration, 0 when it is query or format.
    size_t registrations;
  };
  const std::string header =
      R"({"type":48,"index":1,"parent_index":0,"start_time":10,"start_cpu":1,"elapsed_time":2,"elapsed_cpu":3,)";
  const Case cases[] = {
      {header +
           R"("query":"a = ?","format":"format","host":"db","port":1,"method":1,"error_hash":0})",
       "profile entry 0: key \"db\" is missing or not a number", 1},
      {header + R"("query":"a = ?","format":"format","db":24,"host":"db","port":1,"method":1})",
       "profile entry 0: key \"error_hash\" is missing or not a number", 1},
      {header + R"("format":"format","db":24,"host":"db","port":1,"method":1,"error_hash":0})",
       "profile entry 0: key \"query\" is missing or not a string", 0},
      {header +
           R"("query":"a = ?","format":1,"db":24,"host":"db","port":1,"method":1,"error_hash":0})",
       "profile entry 0: key \"format\" is missing or not a string", 0},
  };
  for (const Case& c : cases) {
    // The call list outlives an iteration, so without this the count would include registrations
    // from earlier cases.
    calls_.clear();
    testing::LogCapture log;
    try {
      Decode("[" + c.entry + "]");
      ADD_FAILURE() << "no failure: " << c.text;
    } catch (const Failure& failure) {
      // Turning what() into a std::string makes the comparison one of characters; two char
      // pointers would be compared by address.
      EXPECT_EQ(std::string(failure.what()), c.text);
      // Logged before it was raised, after any registration.
      EXPECT_EQ(calls_.size(), c.registrations) << c.text;
    }
    EXPECT_TRUE(log.Contains(c.text)) << c.text;
  }
}

// SQL texts registered for earlier entries stay registered when a later
// entry fails; each entry keeps its own texts and lists.
TEST_F(SqlEntryTest, EachEntryKeepsItsOwnStorage) {
  const std::string first = SqlEntry("a = %s AND b = 'p'", "format", R"(["one"])");
  const std::string second = SqlEntry("c = %(k)s AND d = 2", "pyformat", R"({"k":2.5})");
  // Both entries go through one NewData call, so the first entry's views are read only after the
  // second has been decoded and would show any storage the two shared.
  Decode("[" + first + "," + second + "]");
  ASSERT_EQ(data_.Profiles.size(), 2u);
  const auto& a = std::get<DBExecute>(data_.Profiles[0].Content);
  const auto& b = std::get<DBExecute>(data_.Profiles[1].Content);
  ExpectBound(a, {{"%s", "one", BoundParamStringType, 4, 6}}, "first");
  ExpectBound(b, {{"%(k)s", "2.5", BoundParamNumericType, 4, 9}}, "second");
  EXPECT_EQ(std::vector<std::string_view>(a.InlineParams.begin(), a.InlineParams.end()),
            (std::vector<std::string_view>{"p", ""}));
  EXPECT_EQ(std::vector<std::string_view>(b.InlineParams.begin(), b.InlineParams.end()),
            (std::vector<std::string_view>{"2"}));

  calls_.clear();
  testing::LogCapture log;
  EXPECT_THROW(Decode("[" + first + "," + second + ",7]"), Failure);
  // One registration for either SQL entry; the trailing 7 is not an object and fails only after
  // both were handled.
  EXPECT_EQ(calls_.size(), 2u);
}

}  // namespace
}  // namespace halvoren::profile
