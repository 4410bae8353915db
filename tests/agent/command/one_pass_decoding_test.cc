// The one-pass reader of "end_transaction" against the DOM path: typical
// documents, and documents with what the DOM decoders ignore (unknown keys,
// nulls, escapes, white space), are taken in one pass; documents broken at
// every position
// of a typical profile (cut short, a value of another type, a key twice, an
// unknown key, keys swapped, an escaped key) give byte for byte the batch,
// the text storage and the outcome of the DOM path.
#include "agent/command/one_pass_decoding.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/end_transaction_diff.h"
#include "support/log_capture.h"
#include "support/sample_profile.h"

namespace halvoren::agent::command {
namespace {

using testing::EndTransactionOutcome;
using testing::EndTransactionRig;

// Whether the reader takes `json` whole.
bool Taken(std::string_view json) {
  OnePassReader reader;
  records::Transaction transaction;
  profile::Data data;
  const simdjson::padded_string padded(json);
  return reader.Read(utils::JsonText::Padded({padded.data(), json.size()}), transaction, data);
}

// Builds each document in turn on both paths (state kept between them, as in
// the gateway) and expects the same outcome and the same log lines.
void ExpectSame(const std::vector<std::string>& documents) {
  EndTransactionRig one_pass(/*one_pass=*/true);
  EndTransactionRig dom(/*one_pass=*/false);
  for (size_t i = 0; i < documents.size(); ++i) {
    std::vector<std::string> one_pass_log;
    std::vector<std::string> dom_log;
    EndTransactionOutcome fast;
    EndTransactionOutcome slow;
    {
      const testing::LogCapture log;
      fast = one_pass.Build(documents[i]);
      one_pass_log = log.Messages();
    }
    {
      const testing::LogCapture log;
      slow = dom.Build(documents[i]);
      dom_log = log.Messages();
    }
    ASSERT_EQ(fast, slow) << "document " << i << ": " << documents[i];
    ASSERT_EQ(one_pass_log, dom_log) << "document " << i << ": " << documents[i];
  }
}

std::string Replace(std::string text, size_t at, size_t length, std::string_view with) {
  return text.replace(at, length, with);
}

// Where each key of the sample starts (its opening quote) and its value
// starts and ends.
struct KeyAt {
  size_t key;
  size_t key_end;  // one past the closing quote
  size_t value;
  size_t value_end;
};

std::vector<KeyAt> KeysOf(const std::string& json) {
  std::vector<KeyAt> keys;
  for (size_t at = json.find("\":"); at != std::string::npos; at = json.find("\":", at + 1)) {
    const size_t open = json.rfind('"', at - 1);
    KeyAt key{open, at + 1, at + 2, at + 2};
    // A scalar value ends at the next ',' or '}' outside a string; skip
    // containers (their own keys are listed on their own).
    size_t end = key.value;
    if (json[end] == '{' || json[end] == '[') continue;
    if (json[end] == '"') {
      end = json.find('"', end + 1) + 1;
    } else {
      while (json[end] != ',' && json[end] != '}' && json[end] != ']') ++end;
    }
    key.value_end = end;
    keys.push_back(key);
  }
  return keys;
}

TEST(OnePassReaderTest, TakesTypicalDocuments) {
  std::vector<std::string> documents = {
      testing::SampleEndTransaction(1),
      testing::SampleEndTransaction(2),
      testing::SampleEndTransaction(1),
      // As the agent sends it: Python's json.dumps puts a space after every
      // ',' and ':'.
      testing::WithPythonSeparators(testing::SampleEndTransaction(3)),
      testing::WithPythonSeparators(testing::SampleEndTransaction(3)),
      // Spaced at the first key only, and everywhere but there: the layout
      // of the first key picks the walk, and either walk reads any layout.
      R"({"transaction": {"txid":1},"profiler":{"txid":1,"service_hash":2,"profiles":[]}})",
      R"({"transaction":{"txid": 1}, "profiler": {"txid": 1, "profiles": [{"type": 64, "index": 1, "parent_index": 0, "start_time": 1, "start_cpu": 2, "elapsed_time": 3, "elapsed_cpu": 1, "count": 4}]}})",
      R"({"transaction":{"txid":1},"profiler":{"txid":1,"service_hash":2,"profiles":[]}})",
      R"({"profiler":{"profiles":[],"txid":3},"transaction":{"guid":"g","error_code":-3}})",
      R"({"transaction":{}})",
      R"({})",
      R"( {"transaction":{"txid":18446744073709551615}} )",
  };
  documents.push_back(
      R"({"profiler":{"profiles":[{"type":64,"index":1,"parent_index":0,"start_time":24.133100000000000005428571432,"start_cpu":2,"elapsed_time":3,"elapsed_cpu":1,"count":4}]}})");
  for (const std::string& json : documents) EXPECT_TRUE(Taken(json)) << json;
  ExpectSame(documents);
}

// What the DOM decoders ignore or read through an escape is read in one
// pass too (not handed over), with the DOM path's result: unknown keys at
// every level, null where a record's table skips it, containers in an SQL
// entry's params, escapes and text beyond ASCII, white space between every
// token.
TEST(OnePassReaderTest, TakesWhatTheDomIgnores) {
  const std::string sql =
      R"({"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":2,"elapsed_time":3,)"
      R"("elapsed_cpu":4,"query":"SELECT a\nFROM t WHERE b = %s -- caf\u00e9 \ud83d\ude00",)"
      R"("format":"format","params":["x\"y",[1,{"a":null}],true],"db":24,"host":"h\/1",)"
      R"("port":1,"method":1,"error_hash":0})";
  const std::string fetch =
      R"({"type":64,"extra":[1,{"b":"c"}],"index":2,"parent_index":1,"start_time":1,)"
      R"("start_cpu":2,"elapsed_time":3,"elapsed_cpu":4,"count":5,"query":17,"host":null})";
  std::vector<std::string> documents = {
      R"({"transaction":{"txid":7,"new_field":{"nested":[1,2]},"client_address":null,)"
      R"("guid":"g\u00e9\n"},"agent_version":"9.9","profiler":{"txid":7,"future":"x",)"
      R"("service_hash":null,"profiles":[)" +
          sql + "," + fetch + "]}}",
      R"({"profiler":{"profiles":[{"index":0,"type":16,"parent_index":-1,"start_time":5,)"
      R"("start_cpu":6,"elapsed_time":7,"elapsed_cpu":8,"error_hash":0,"name_hash":9}]}})",
  };
  // An entry that leaves the agent's order only after a long string with an
  // escape: it is read again from its start, and the string's room with it.
  documents.push_back(
      R"({"profiler":{"profiles":[{"type":80,"index":0,"parent_index":-1,"start_time":5,)"
      R"("start_cpu":6,"elapsed_time":7,"elapsed_cpu":8,"message":")" +
      std::string(3000, 'm') + R"(\n","later":1}]}})");
  // The first one again with white space around every token.
  std::string spaced;
  bool in_string = false;
  for (size_t i = 0; i < documents[0].size(); ++i) {
    const char c = documents[0][i];
    if (c == '"' && (i == 0 || documents[0][i - 1] != '\\')) in_string = !in_string;
    const bool structural =
        !in_string && (c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',');
    if (structural) spaced += " \n\t";
    spaced += c;
    if (structural) spaced += "\r ";
  }
  documents.push_back(spaced);
  for (const std::string& json : documents) EXPECT_TRUE(Taken(json)) << json;
  ExpectSame(documents);
}

TEST(OnePassReaderTest, CutAtEveryPosition) {
  const std::string sample = testing::SampleEndTransaction();
  std::vector<std::string> documents;
  for (size_t cut = 0; cut < sample.size(); ++cut) {
    documents.push_back(sample.substr(0, cut));
    EXPECT_FALSE(Taken(documents.back())) << cut;
  }
  documents.push_back(sample);
  ExpectSame(documents);
}

// Each key's value of another type, each key twice, an unknown key before
// it, an escaped key, and the key swapped with the one after.
TEST(OnePassReaderTest, BrokenAtEveryKey) {
  const std::string sample = testing::SampleEndTransaction();
  const std::vector<KeyAt> keys = KeysOf(sample);
  ASSERT_GT(keys.size(), 300u);
  std::vector<std::string> documents;
  for (size_t i = 0; i < keys.size(); ++i) {
    const KeyAt& k = keys[i];
    const std::string key = sample.substr(k.key, k.key_end - k.key);
    const std::string value = sample.substr(k.value, k.value_end - k.value);
    const std::string member = key + ":" + value;
    for (const std::string_view other :
         {"\"text\"", "1.5", "-2.5e3", "null", "true", "[]", "{}", "4611686018427387904",
          "18446744073709551615", "1e400", "123456789012345678901234567890", "\"\\ud800\"",
          // Integers around the reader's own short-integer path: its 8-digit
          // steps, its 18-digit limit, leading zeros, a sign alone, white space.
          "0", "-0", "00", "-01", "-", "12345678", "-87654321", "123456789", "123456789012345678",
          "-123456789012345678", "1234567890123456789", "9223372036854775807",
          "-9223372036854775808", "65536", "-2147483649", " 42 ", "4\n", "1234567.8",
          "12345678e1"}) {
      documents.push_back(Replace(sample, k.value, k.value_end - k.value, other));
    }
    documents.push_back(Replace(sample, k.key, 0, member + ","));            // twice
    documents.push_back(Replace(sample, k.value_end, 0, "," + key + ":7"));  // twice, later
    documents.push_back(Replace(sample, k.key, 0, "\"zz\":1,"));             // unknown
    documents.push_back(
        Replace(sample, k.key + 1, 1, "\\u00" + fmt::format("{:02x}", sample[k.key + 1])));
    std::string upper = sample;
    upper[k.key + 1] = static_cast<char>(upper[k.key + 1] - 'a' + 'A');  // another case
    documents.push_back(upper);
    if (i + 1 < keys.size() && keys[i + 1].key == k.value_end + 1) {
      const KeyAt& next = keys[i + 1];
      const std::string next_member = sample.substr(next.key, next.value_end - next.key);
      documents.push_back(Replace(sample, k.key, next.value_end - k.key,
                                  next_member + "," + member));  // swapped
    }
  }
  ExpectSame(documents);
}

// Values of "params" and of the document's shape that the reader takes or
// leaves, each against the DOM path.
TEST(OnePassReaderTest, ParamsAndShapes) {
  const std::string sql =
      R"({"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":2,"elapsed_time":3,"elapsed_cpu":4,"query":"SELECT a FROM t WHERE a = %s AND b = %(b)s","format":"FORMAT","params":PARAMS,"db":24,"host":"h","port":1,"method":1,"error_hash":0})";
  std::vector<std::string> documents;
  for (const std::string_view format : {"format", "pyformat", "qmark"}) {
    for (const std::string_view params :
         {"[1, \"x\"]", "[null, true, 2.5]", "[]", "[[1]]", "{\"b\": 1, \"b\": \"two\"}",
          "{\"b\": null}", "{\"\\u0062\": 5}", "{\"b\": {\"c\": 1}}", "\"text\"", "7", "null",
          "[1e400]", "[18446744073709551616]", "[1,]", "{\"b\" 1}"}) {
      std::string entry = sql;
      entry.replace(entry.find("FORMAT"), 6, format);
      entry.replace(entry.find("PARAMS"), 6, params);
      const std::string doc = R"({"profiler":{"txid":5,"profiles":[)" + entry + "]}}";
      documents.push_back(doc);
    }
  }
  for (const std::string_view doc :
       {R"([])", R"("x")", R"({"transaction":[]})", R"({"transaction":null})",
        R"({"transaction":{"txid":1}} {})", R"({"transaction":{"txid":1}},)",
        R"({"profiler":{"profiles":{}}})", R"({"profiler":{"profiles":[1]}})",
        R"({"profiler":{"profiles":[{"type":2}]}})", R"({"profiler":{"profiles":[{"type":1}]}})",
        R"({"other":{"a":[1 2]},"transaction":{"txid":1}})",
        "{\"transaction\":{\"guid\":\"\xff\"}}", R"({"transaction":{"txid":-1}})",
        R"({"transaction":{"error_code":40000}})", R"({"transaction":{"txid":1.0}})",
        R"({"transaction":{"txid":1E2}})"}) {
    documents.emplace_back(doc);
  }
  // A byte order mark, white space around the document, a NUL inside it.
  const std::string sample = testing::SampleEndTransaction();
  documents.push_back("\xEF\xBB\xBF" + sample);
  documents.push_back(" \n\t" + sample + " \r\n");
  documents.push_back(sample + std::string(1, '\0'));
  ExpectSame(documents);
}

}  // namespace
}  // namespace halvoren::agent::command
