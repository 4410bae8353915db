// Decoding of profile entries by NewData: every content kind, the header,
// the reading of ids and numbers, and each failure with its exact text.
#include "agent/command/profile_decoding.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/text_record.h"
#include "support/log_capture.h"
#include "support/sample_profile.h"
#include "utils/failure.h"

namespace halvoren::profile {
namespace {

using agent::command::NewData;

// The header keys of an entry with the given "type" text, then `rest`.
std::string EntryJson(std::string_view type, std::string_view rest) {
  // The `type` text goes in raw and unquoted, so a caller can send any number JSON allows, such as
  // `1.9`, `-240` or `1e300`, and test how it is reduced to an id.
  std::string json = "{\"type\":";
  json.append(type);
  // DecodesEveryContentKind expects these same numbers back from its entries, so change the two
  // together. With "type" they make a header of seven keys, the count that later tests use as an
  // offset.
  json.append(
      ",\"index\":4,\"parent_index\":2,\"start_time\":1700000000000,\"start_cpu\":-5,"
      "\"elapsed_time\":120,\"elapsed_cpu\":30");
  // The comma goes in only when something follows. With an empty `rest` the entry ends at
  // `"elapsed_cpu":30}` and stays valid JSON, so a test for a missing content key reaches the
  // decoder and does not stop at the parser.
  if (!rest.empty()) json.append(",").append(rest);
  json.append("}");
  return json;
}

// Fixture around one `data_` that successive Decode calls refill, so a test that decodes twice
// also tests reuse of the record. Texts that the decoder registers pile up in `registered_` until
// a test clears it. GoogleTest builds a new fixture for each test, so nothing carries over between
// tests.
class NewDataTest : public ::testing::Test {
 protected:
  // Parses `json` (an array of entries) and decodes it into data_.
  void Decode(std::string_view json) {
    // A failed ASSERT here returns from Decode alone. The calling test runs on, with `data_` as
    // the previous call left it.
    simdjson::dom::element root;
    ASSERT_EQ(parser_.parse(json).get(root), simdjson::SUCCESS) << json;
    simdjson::dom::array profiles;
    ASSERT_EQ(root.get_array().get(profiles), simdjson::SUCCESS) << json;
    // The first two arguments come back as `Txid` 11 and `ServiceHash` -22. Tests that compare
    // with a fresh Data must pass the same pair, or the written bytes could differ for that reason
    // alone.
    NewData(11, -22, profiles, record_text_, data_);
  }

  // Decodes `json` and expects the failure `text`, logged and raised.
  void ExpectFailure(std::string_view json, const std::string& text) {
    // The capture has to start before Decode runs, because the failure text is expected both in
    // the log and in the exception. The comparison at the end is with a list of one, so a second
    // log line fails the test as well.
    testing::LogCapture log;
    try {
      Decode(json);
      // Reached when Decode returns normally, which includes the case where the JSON did not parse
      // and its own ASSERT ended it early.
      ADD_FAILURE() << "no failure for " << json;
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), text) << json;
    }
    EXPECT_EQ(log.Messages(), std::vector<std::string>{text}) << json;
  }

  // One call of the text callback. The text is copied because the callback gets only a view, while
  // the tests read it after decoding has ended, and in one test after further decodes.
  struct Registered {
    records::TextRecordType kind;
    std::string text;
  };

  simdjson::dom::parser parser_;
  std::vector<Registered> registered_;
  // Stands in for the text storage: it notes each call and answers with the real `TextHash`, so an
  // expected `QueryHash` can be computed in a test from the normalized text.
  std::function<int32_t(records::TextRecordType, std::string_view)> record_text_ =
      [this](records::TextRecordType kind, std::string_view text) {
        registered_.push_back({kind, std::string(text)});
        return records::TextHash(text);
      };
  Data data_;
};

// Covers both forms of NewData: the one that fills an existing Data, with an empty list, and the
// one that returns a new Data, with no list at all. The ids are set in both cases and no text is
// registered.
TEST_F(NewDataTest, EmptyOrAbsentListGivesNoEntries) {
  Decode("[]");
  EXPECT_EQ(data_.Txid, 11);
  EXPECT_EQ(data_.ServiceHash, -22);
  EXPECT_TRUE(data_.Profiles.empty());

  const Data none = NewData(5, 6, std::nullopt, record_text_);
  EXPECT_EQ(none.Txid, 5);
  EXPECT_EQ(none.ServiceHash, 6);
  EXPECT_TRUE(none.Profiles.empty());
  EXPECT_TRUE(registered_.empty());
}

TEST_F(NewDataTest, DecodesEveryContentKind) {
  // The order of the entries matters: the checks below fetch each one by its position, 0 to 8. All
  // nine share the header that EntryJson writes, so one loop can check it.
  const std::string json =
      "[" + EntryJson("1", R"("error_type":3,"error_hash":-77)") + "," +
      EntryJson("16", R"("name_hash":123456789012,"error_hash":0)") + "," +
      EntryJson(
          "32",
          R"("protocol":12,"host":"api.local","port":8080,"text_hash":1,"desc_hash":-2,"error_hash":3)") +
      "," +
      EntryJson(
          "48",
          R"("query":"SELECT a FROM t WHERE b = 'x'","format":"format","db":24,"host":"db1","port":3306,"method":2,"error_hash":-9)") +
      "," + EntryJson("64", R"("count":250)") + "," + EntryJson("80", R"("message":"hello")") +
      "," + EntryJson("96", R"("message":"warn","message_type":4)") + "," +
      EntryJson("128", R"("name":"/etc/hosts","mode":1)") + "," +
      EntryJson("144", R"("host":"10.0.0.1","port":3306,"local_port":50000)") + "]";
  Decode(json);
  ASSERT_EQ(data_.Profiles.size(), 9u);

  for (const DataType& entry : data_.Profiles) {
    EXPECT_EQ(entry.Index, 4);
    EXPECT_EQ(entry.ParentIndex, 2);
    EXPECT_EQ(entry.StartTime, 1700000000000);
    EXPECT_EQ(entry.StartCPU, -5);
    EXPECT_EQ(entry.ElapsedTime, 120);
    EXPECT_EQ(entry.ElapsedCPU, 30);
  }
  // Same order as the JSON above, whose ids run 1, 16, 32, 48, 64, 80, 96, 128, 144.
  const DataTypeId types[] = {DataError,   DataMethod,    DataTxCall, DataSQLExec, DataSQLFetch,
                              DataMessage, DataDBMessage, DataFile,   DataSocket};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(data_.Profiles[i].Type(), types[i]) << i;

  const auto& error = std::get<Error>(data_.Profiles[0].Content);
  EXPECT_EQ(error.ErrorType, 3);
  EXPECT_EQ(error.ErrorHash, -77);
  const auto& method = std::get<Method>(data_.Profiles[1].Content);
  // This value needs more than 32 bits, so a hash narrowed on the way would show up here.
  EXPECT_EQ(method.NameHash, 123456789012);
  EXPECT_EQ(method.ErrorHash, 0);
  const auto& call = std::get<ExternalCall>(data_.Profiles[2].Content);
  EXPECT_EQ(call.Protocol, records::OutRemoteCallTypeHTTP);
  EXPECT_EQ(call.Host, "api.local");
  EXPECT_EQ(call.Port, 8080);
  EXPECT_EQ(call.TextHash, 1);
  EXPECT_EQ(call.DescHash, -2);
  EXPECT_EQ(call.ErrorHash, 3);
  const auto& sql = std::get<DBExecute>(data_.Profiles[3].Content);
  EXPECT_EQ(sql.DBType, records::OutRemoteCallTypeMysql);
  EXPECT_EQ(sql.Host, "db1");
  EXPECT_EQ(sql.Port, 3306);
  EXPECT_EQ(sql.Method, 2);
  EXPECT_EQ(sql.ErrorHash, -9);
  // The hash is taken over the normalized statement, not the one sent: the literal `'x'` becomes
  // `'$'`, with its quotes kept. The literal itself moves to `InlineParams`.
  EXPECT_EQ(sql.QueryHash, records::TextHash("SELECT a FROM t WHERE b = '$'"));
  EXPECT_EQ(std::vector<std::string_view>(sql.InlineParams.begin(), sql.InlineParams.end()),
            (std::vector<std::string_view>{"x", ""}));
  // The entry has no "params" key. That is not a failure, unlike other absent content keys; it
  // just leaves no bound parameters.
  EXPECT_TRUE(sql.BoundParams.empty());
  EXPECT_EQ(std::get<DBFetch>(data_.Profiles[4].Content).Count, 250);
  EXPECT_EQ(std::get<Message>(data_.Profiles[5].Content).Message, "hello");
  const auto& db_message = std::get<DBMessage>(data_.Profiles[6].Content);
  EXPECT_EQ(db_message.Message, "warn");
  EXPECT_EQ(db_message.MessageType, 4);
  const auto& file = std::get<File>(data_.Profiles[7].Content);
  EXPECT_EQ(file.Name, "/etc/hosts");
  EXPECT_EQ(file.Mode, 1);
  const auto& socket = std::get<Socket>(data_.Profiles[8].Content);
  EXPECT_EQ(socket.Host, "10.0.0.1");
  EXPECT_EQ(socket.HostPort, 3306);
  EXPECT_EQ(socket.LocalPort, 50000);

  // Of the nine entries only the SQL one registers a text. Messages, file names and hosts stay in
  // their entries.
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(registered_[0].kind, records::TextRecordTypeSql);
  EXPECT_EQ(registered_[0].text, "SELECT a FROM t WHERE b = '$'");
}

// The id is the low 8 bits of "type" truncated toward zero.
TEST_F(NewDataTest, TypeReadsAsTheLowEightBits) {
  struct Case {
    const char* type;
    DataTypeId id;
  };
  // Worked through: 1.9 truncates to 1; 257 is 256 + 1, so 1 remains; 272 is 256 + 16, so 16
  // remains; -240 in two's complement has the same low byte as -240 + 256 = 16.
  const Case cases[] = {{"1", DataError},    {"1.9", DataError},    {"257", DataError},
                        {"272", DataMethod}, {"16.99", DataMethod}, {"-240", DataMethod}};
  for (const Case& c : cases) {
    // Keys of both kinds, so either id finds its content.
    Decode("[" + EntryJson(c.type, R"("error_type":1,"error_hash":2,"name_hash":3)") + "]");
    ASSERT_EQ(data_.Profiles.size(), 1u) << c.type;
    EXPECT_EQ(data_.Profiles[0].Type(), c.id) << c.type;
  }
}

TEST_F(NewDataTest, UnlistedIdsFail) {
  struct Case {
    const char* type;
    const char* text;
  };
  // The message names the reduced id, not the number sent: 300 - 256 gives 44 and -1 gives 255.
  // Both 0.5 and -0.5 truncate to 0. 1e300 lies beyond 64 bits and gives 255, which fits a clamp
  // to the largest int64, whose low eight bits are all ones.
  const Case cases[] = {
      {"0", "unknown profile type: 0"},     {"160", "unknown profile type: 160"},
      {"208", "unknown profile type: 208"}, {"224", "unknown profile type: 224"},
      {"2", "unknown profile type: 2"},     {"300", "unknown profile type: 44"},
      {"-1", "unknown profile type: 255"},  {"0.5", "unknown profile type: 0"},
      {"-0.5", "unknown profile type: 0"},  {"1e300", "unknown profile type: 255"},
  };
  for (const Case& c : cases) {
    ExpectFailure("[" + EntryJson(c.type, R"("error_type":1,"error_hash":2)") + "]", c.text);
  }
}

TEST_F(NewDataTest, HeaderNumbers) {
  // Each header field takes a different edge: fractions of both signs, an integer too long for a
  // double, one above the int64 range, a huge negative double, and a whole number written with an
  // exponent.
  Decode(R"([{"type":64,"index":1.9,"parent_index":-1.9,"start_time":1152921504606846977,
             "start_cpu":18446744073709551615,"elapsed_time":-1e300,"elapsed_cpu":1e18,"count":7}])");
  ASSERT_EQ(data_.Profiles.size(), 1u);
  const DataType& entry = data_.Profiles[0];
  EXPECT_EQ(entry.Index, 1);
  EXPECT_EQ(entry.ParentIndex, -1);
  // A double has 53 bits of precision and would drop the final 1, so integers must not pass
  // through one.
  EXPECT_EQ(entry.StartTime, 1152921504606846977);  // 2^60 + 1: every bit kept
  // 2^64 - 1 is clamped to the top of the range. Reinterpreting its bits as signed would give -1
  // instead.
  EXPECT_EQ(entry.StartCPU, INT64_MAX);
  EXPECT_EQ(entry.ElapsedTime, INT64_MIN);
  EXPECT_EQ(entry.ElapsedCPU, 1000000000000000000);
}

// Indexes are carried over as sent, with no check of the tree they describe: parent 99 names no
// entry here, two entries share index 5, and the second is its own parent. None of this is a
// failure, and the list order is kept.
TEST_F(NewDataTest, EntriesKeepTheSlavesOrderAndIndexes) {
  Decode(R"([{"type":64,"index":5,"parent_index":99,"start_time":0,"start_cpu":0,
              "elapsed_time":0,"elapsed_cpu":0,"count":1},
             {"type":64,"index":5,"parent_index":5,"start_time":0,"start_cpu":0,
              "elapsed_time":0,"elapsed_cpu":0,"count":2}])");
  ASSERT_EQ(data_.Profiles.size(), 2u);
  EXPECT_EQ(data_.Profiles[0].ParentIndex, 99);
  EXPECT_EQ(std::get<DBFetch>(data_.Profiles[0].Content).Count, 1);
  EXPECT_EQ(data_.Profiles[1].Index, 5);
  EXPECT_EQ(std::get<DBFetch>(data_.Profiles[1].Content).Count, 2);
}

TEST_F(NewDataTest, UnknownKeysAreIgnoredAndALaterDuplicateWins) {
  Decode("[" + EntryJson("80", R"("message":"first","extra":[1,2],"message":"second")") + "]");
  ASSERT_EQ(data_.Profiles.size(), 1u);
  EXPECT_EQ(std::get<Message>(data_.Profiles[0].Content).Message, "second");
}

TEST_F(NewDataTest, MissingOrMistypedKeysFail) {
  struct Case {
    std::string json;
    const char* text;
  };
  // Where several keys are missing, the message names one of them: the first case lacks almost the
  // whole header and is reported for "type". Numbers in quotes are not converted, so `"1"` and
  // `"80"` count as mistyped.
  const Case cases[] = {
      {R"([{"index":1}])", "profile entry 0: key \"type\" is missing or not a number"},
      {R"([{"type":"1"}])", "profile entry 0: key \"type\" is missing or not a number"},
      // A missing header key fails before the id is looked at.
      {R"([{"type":0,"index":1,"parent_index":0,"start_time":0,"elapsed_time":0,"elapsed_cpu":0}])",
       "profile entry 0: key \"start_cpu\" is missing or not a number"},
      {R"([{"type":1,"index":1,"parent_index":null,"start_time":0,"start_cpu":0,"elapsed_time":0,"elapsed_cpu":0}])",
       "profile entry 0: key \"parent_index\" is missing or not a number"},
      {"[" + EntryJson("1", R"("error_type":true,"error_hash":1)") + "]",
       "profile entry 0: key \"error_type\" is missing or not a number"},
      {"[" + EntryJson("16", R"("name_hash":1)") + "]",
       "profile entry 0: key \"error_hash\" is missing or not a number"},
      {"[" +
           EntryJson(
               "32",
               R"("protocol":1,"host":5,"port":1,"text_hash":1,"desc_hash":1,"error_hash":1)") +
           "]",
       "profile entry 0: key \"host\" is missing or not a string"},
      {"[" +
           EntryJson(
               "32",
               R"("protocol":1,"host":"h","port":"80","text_hash":1,"desc_hash":1,"error_hash":1)") +
           "]",
       "profile entry 0: key \"port\" is missing or not a number"},
      {"[" + EntryJson("64", R"("count":[1])") + "]",
       "profile entry 0: key \"count\" is missing or not a number"},
      {"[" + EntryJson("80", R"("message":null)") + "]",
       "profile entry 0: key \"message\" is missing or not a string"},
      {"[" + EntryJson("96", R"("message":"m")") + "]",
       "profile entry 0: key \"message_type\" is missing or not a number"},
      {"[" + EntryJson("128", R"("name":{},"mode":1)") + "]",
       "profile entry 0: key \"name\" is missing or not a string"},
      {"[" + EntryJson("144", R"("host":"h","port":1)") + "]",
       "profile entry 0: key \"local_port\" is missing or not a number"},
      // The position counts entries of the list from 0.
      {"[" + EntryJson("64", R"("count":1)") + "," + EntryJson("64", R"("count":1)") + "," +
           EntryJson("64", "") + "]",
       "profile entry 2: key \"count\" is missing or not a number"},
  };
  // The cases share one fixture, so each decode after the first also starts from a `data_` whose
  // last decode failed.
  for (const Case& c : cases) ExpectFailure(c.json, c.text);
}

TEST_F(NewDataTest, EntryThatIsNoObjectFails) {
  // A good entry comes first so that the expected position is 1, which a position fixed at 0 would
  // not match.
  const std::string valid = EntryJson("64", R"("count":1)");
  for (const char* item : {"1", "\"x\"", "null", "[]", "true"}) {
    ExpectFailure("[" + valid + "," + item + "]", "profile entry 1 is not an object");
  }
}

// A Data reused for a second profile holds exactly that profile, and writes
// the same bytes as a fresh one.
TEST_F(NewDataTest, ReusedDataMatchesAFreshOne) {
  // The statement has both a placeholder with a bound value and a quoted literal, so the reuse
  // covers both kinds of parameter.
  const std::string sql = EntryJson(
      "48",
      R"("query":"SELECT * FROM t WHERE a = %s AND b = 'q'","format":"format","params":[5],"db":24,"host":"h","port":1,"method":1,"error_hash":0)");
  Decode("[" + sql + "," + sql + "," + EntryJson("80", R"("message":"m")") + "]");
  ASSERT_EQ(data_.Profiles.size(), 3u);

  // Against the first profile, entry 0 turns from SQL into a fetch, entry 1 stays SQL, and entry 2
  // has to disappear.
  const std::string second = "[" + EntryJson("64", R"("count":3)") + "," + sql + "]";
  Decode(second);
  wire::ByteBuffer reused;
  data_.WriteRaw(reused);

  // A separate parser, because a simdjson parser owns the document it parsed last and parsing
  // again with `parser_` would overwrite it while `data_` is still being checked.
  simdjson::dom::parser other_parser;
  simdjson::dom::element root = other_parser.parse(second).value();
  const Data fresh = NewData(11, -22, root.get_array().value(), record_text_);
  wire::ByteBuffer expected;
  fresh.WriteRaw(expected);
  EXPECT_EQ(reused.Bytes(), expected.Bytes());
  ASSERT_EQ(data_.Profiles.size(), 2u);
  const auto& bound = std::get<DBExecute>(data_.Profiles[1].Content).BoundParams;
  // Only the `%s` value is bound; the literal `'q'` does not appear here. The number 5 is held as
  // the text "5".
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].Key, "%s");
  EXPECT_EQ(bound[0].Value(), "5");
}

// A Data keeps the scans of each SQL entry's text for the next profile:
// profiles whose statements repeat, change, shrink to a prefix of the text
// before, grow from one, or trade places, in every order, write exactly what
// a fresh Data writes and register the same normalized texts.
TEST_F(NewDataTest, ReusedScansGiveWhatFreshScansGive) {
  // The query is pasted into the JSON without escaping. The `\\n` in the calls below therefore
  // reaches the parser as the JSON escape `\n`, and the decoded statement contains a real newline.
  auto sql = [](std::string_view query, std::string_view params) {
    return EntryJson("48", std::string(R"("query":")") + std::string(query) +
                               R"(","format":"format","params":)" + std::string(params) +
                               R"(,"db":24,"host":"h","port":1,"method":1,"error_hash":0)");
  };
  const std::string a = sql("SELECT * FROM t WHERE a = %s AND b = 'q, r' -- c\\n", "[5]");
  const std::string a_other_value =
      sql("SELECT * FROM t WHERE a = %s AND b = 'q, r' -- c\\n", R"(["x"])");
  // This text is an exact prefix of the statement in `a`, and `longer` starts with it too. A kept
  // scan matched on the beginning of a text alone would give wrong results here.
  const std::string prefix = sql("SELECT * FROM t WHERE a = %s", "[1.5]");
  const std::string longer = sql("SELECT * FROM t WHERE a = %s AND c = 7", "[1e6]");
  const std::string empty = sql("", "[]");
  const std::string message = EntryJson("80", R"("message":"m")");
  // What matters is the sequence at each position. Entry 0 has `a`, the same query with another
  // value, its prefix, a longer text, a message that is no SQL, an empty query, then `a` again.
  // Entry 1 goes from `prefix` to `prefix`, `a`, `longer`, `prefix`, `a`, then is absent.
  const std::vector<std::string> profiles = {
      "[" + a + "," + prefix + "]",
      "[" + a_other_value + "," + prefix + "]",
      "[" + prefix + "," + a + "]",
      "[" + longer + "," + longer + "," + empty + "]",
      "[" + message + "," + prefix + "," + empty + "]",
      "[" + empty + "," + a + "," + longer + "]",
      "[" + a + "]",
  };
  // The second round adds the step from the last profile back to the first, and runs the whole
  // sequence on a record that has already been through it.
  for (size_t round = 0; round < 2; ++round) {
    for (const std::string& json : profiles) {
      registered_.clear();
      Decode(json);
      wire::ByteBuffer reused;
      data_.WriteRaw(reused);
      // Both decodes report to the same `registered_`, so the texts of the reused record are set
      // aside before the fresh decode clears and refills it.
      const std::vector<Registered> reused_texts = registered_;

      registered_.clear();
      simdjson::dom::parser other_parser;
      simdjson::dom::element root = other_parser.parse(json).value();
      const Data fresh = NewData(11, -22, root.get_array().value(), record_text_);
      wire::ByteBuffer expected;
      fresh.WriteRaw(expected);
      EXPECT_EQ(reused.Bytes(), expected.Bytes()) << json;
      // Has to stop the test on a mismatch, since the loop below indexes both lists by the size of
      // one.
      ASSERT_EQ(reused_texts.size(), registered_.size()) << json;
      for (size_t i = 0; i < registered_.size(); ++i) {
        EXPECT_EQ(reused_texts[i].text, registered_[i].text) << json;
      }
    }
  }
}

// A Data moved elsewhere keeps its SQL entries' views valid.
TEST_F(NewDataTest, MovedDataKeepsItsViews) {
  Decode(
      "[" +
      EntryJson(
          "48",
          R"("query":"a = %(first_name)s","format":"pyformat","params":{"first_name":"Ann"},"db":24,"host":"h","port":1,"method":1,"error_hash":0)") +
      "]");
  // `sql` below refers into `moved`, so its views must outlive the move itself and the later
  // refilling of `data_`.
  const Data moved = std::move(data_);
  const auto& sql = std::get<DBExecute>(moved.Profiles[0].Content);
  ASSERT_EQ(sql.BoundParams.size(), 1u);
  EXPECT_EQ(sql.BoundParams[0].Key, "%(first_name)s");
  EXPECT_EQ(sql.BoundParams[0].Value(), "Ann");

  // The moved-from record is empty and can be filled again.
  EXPECT_TRUE(data_.Profiles.empty());
  Decode(
      "[" +
      EntryJson(
          "48",
          R"("query":"b = ?","format":"format","params":["Bo"],"db":24,"host":"h","port":1,"method":1,"error_hash":0)") +
      "]");
  ASSERT_EQ(data_.Profiles.size(), 1u);
  EXPECT_EQ(std::get<DBExecute>(data_.Profiles[0].Content).BoundParams[0].Value(), "Bo");
  // Checked again after the refill: if the two records still shared storage, decoding the second
  // statement could have overwritten this key.
  EXPECT_EQ(sql.BoundParams[0].Key, "%(first_name)s");
}

// The fields of each entry of the sample profile, in the agent's order, as
// key and value texts.
using EntryFields = std::vector<std::pair<std::string, std::string>>;

// Iterating a simdjson object gives its fields in document order, duplicates included, so index 0
// is the first key the agent wrote. Everything is copied into strings because the elements point
// into `parser`, which ends with this function.
std::vector<EntryFields> SampleEntries() {
  simdjson::dom::parser parser;
  const simdjson::padded_string param(testing::SampleEndTransaction());
  simdjson::dom::element root = parser.parse(param).value();
  std::vector<EntryFields> entries;
  const simdjson::dom::array profiles = root["profiler"]["profiles"].get_array().value();
  for (simdjson::dom::element entry : profiles) {
    EntryFields fields;
    const simdjson::dom::object object = entry.get_object().value();
    for (simdjson::dom::key_value_pair field : object) {
      // `to_string` writes the value back as JSON, so a string keeps its quotes and escapes and
      // can be pasted into a new document as it is.
      fields.emplace_back(std::string(field.key), simdjson::to_string(field.value));
    }
    entries.push_back(std::move(fields));
  }
  return entries;
}

// Turns field lists back into JSON. Since an entry is a list of pairs and not a map, it can hold a
// key twice and in any order, which the tests below depend on. Keys are written without escaping,
// so they must be plain names.
std::string ProfilesJson(const std::vector<EntryFields>& entries) {
  std::string json = "[";
  for (const EntryFields& fields : entries) {
    // Anything longer than the opening bracket means an entry has already been written.
    if (json.size() > 1) json += ",";
    json += "{";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) json += ",";
      json += "\"" + fields[i].first + "\":" + fields[i].second;
    }
    json += "}";
  }
  return json + "]";
}

// Keys in any other order, with keys no entry knows among them, or given
// twice (the later value winning) decode to exactly what the agent's order
// gives: the same bytes and the same texts registered.
TEST_F(NewDataTest, AnyKeyOrderDecodesAsTheAgentsOrder) {
  const std::vector<EntryFields> agent_order = SampleEntries();
  ASSERT_EQ(agent_order.size(), 40u);
  // The reference also goes through ProfilesJson, so the documents compared later differ from it
  // only by the change applied.
  Decode(ProfilesJson(agent_order));
  wire::ByteBuffer expected;
  data_.WriteRaw(expected);
  const size_t texts = registered_.size();
  ASSERT_EQ(texts, 8u);

  using Change = std::function<void(EntryFields&)>;
  // Moving the first 7 fields puts the content keys ahead of the header. Swapping the last two has
  // a special effect on entries with a single content key, such as a fetch: it crosses the border
  // between header and content.
  const std::pair<const char*, Change> changes[] = {
      {"reversed", [](EntryFields& f) { std::reverse(f.begin(), f.end()); }},
      {"type last", [](EntryFields& f) { std::rotate(f.begin(), f.begin() + 1, f.end()); }},
      {"content first", [](EntryFields& f) { std::rotate(f.begin(), f.begin() + 7, f.end()); }},
      {"two header keys swapped", [](EntryFields& f) { std::swap(f[1], f[2]); }},
      {"last two keys swapped", [](EntryFields& f) { std::swap(f[f.size() - 2], f.back()); }},
      {"an unknown key first",
       [](EntryFields& f) {
         f.insert(f.begin(), {"zzz", "[1]"});
       }},
      {"an unknown key after the header",
       [](EntryFields& f) {
         f.insert(f.begin() + 7, {"typo", "\"x\""});
       }},
      {"an unknown key last", [](EntryFields& f) { f.emplace_back("indexx", "5"); }},
      {"an earlier duplicate of the last key",
       [](EntryFields& f) {
         // A null would fail as missing or mistyped if it were used, so a decode that succeeds
         // shows the later value was taken.
         f.insert(f.begin() + 3, {f.back().first, "null"});
       }},
      {"an earlier duplicate of type",
       [](EntryFields& f) {
         f.insert(f.begin(), {"type", "\"wrong\""});
       }},
      {"a later duplicate of the same value", [](EntryFields& f) { f.push_back(f[0]); }},
  };
  for (const auto& [name, change] : changes) {
    // Each change starts from a new copy, so changes do not add up.
    std::vector<EntryFields> entries = agent_order;
    for (EntryFields& fields : entries) change(fields);
    registered_.clear();
    Decode(ProfilesJson(entries));
    wire::ByteBuffer written;
    data_.WriteRaw(written);
    EXPECT_EQ(written.Bytes(), expected.Bytes()) << name;
    EXPECT_EQ(registered_.size(), texts) << name;
  }
}

// An entry in the agent's order with one key left out fails on that key,
// as any other order does; only "params" may be left out.
TEST_F(NewDataTest, AKeyMissingFromTheAgentsOrderFailsOnThatKey) {
  const std::vector<EntryFields> agent_order = SampleEntries();
  // One entry of each kind: its fields without the key at each position.
  std::vector<bool> seen(256, false);
  int checked = 0;
  for (const EntryFields& fields : agent_order) {
    const int type = std::stoi(fields[0].second);
    // Later entries of a kind already tried are skipped; the total at the end counts one entry per
    // kind.
    if (seen[static_cast<size_t>(type)]) continue;
    seen[static_cast<size_t>(type)] = true;
    for (size_t drop = 0; drop < fields.size(); ++drop) {
      EntryFields entry = fields;
      entry.erase(entry.begin() + static_cast<std::ptrdiff_t>(drop));
      const std::string json = ProfilesJson({entry});
      const std::string& key = fields[drop].first;
      // Without "params" the entry still decodes, so it is left out of `checked`.
      if (key == "params") {
        Decode(json);
        EXPECT_EQ(data_.Profiles.size(), 1u);
        continue;
      }
      // The expected wording follows from the key name alone. This works because a name such as
      // "host" or "message" is a string in every kind that has it.
      const bool is_string =
          key == "query" || key == "format" || key == "host" || key == "message" || key == "name";
      ExpectFailure(json, "profile entry 0: key \"" + key + "\" is missing or not a " +
                              (is_string ? "string" : "number"));
      ++checked;
    }
  }
  // Seven header keys for nine kinds, then the required content keys in id order: error 2, method
  // 2, external call 6, SQL 7 without "params", fetch 1, message 1, database message 2, file 2,
  // socket 3. That is 63 + 26 = 89, and a kind missing from the sample would lower the count.
  EXPECT_EQ(checked, 7 * 9 + 2 + 2 + 6 + 7 + 1 + 1 + 2 + 2 + 3);
}

}  // namespace
}  // namespace halvoren::profile
