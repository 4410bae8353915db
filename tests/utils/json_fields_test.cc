// Tests of the lenient JSON field tables: key matching, the fit of each value
// to its field type, invalid and non-object parameters, hooks for nested
// records and arrays, and parsing in place from a padded buffer.
#include "utils/json_fields.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::utils {
namespace {

// Exercises DecodeJson, which fills plain records through compile-time tables that pair JSON keys
// with member pointers. A test hands over a simdjson parser, a text, a table and a record, then
// compares the whole record with the expected one. Text that is not valid JSON gives false and a
// zeroed record, while valid JSON gives true even if a value does not fit, which costs just that
// field. Views and raw DOM values refer to memory held by the parser, so the parser has to outlive
// them and must not parse again while they are in use.
struct Handshake {
  uint64_t version = 0;
  int32_t pid = 0;
  // Comparing all members means a field changed by mistake fails the test just as a missing one
  // does.
  bool operator==(const Handshake&) const = default;
};
constexpr auto kHandshakeFields =
    JsonFields<Handshake>(JsonField<&Handshake::version>("version"),  //
                          JsonField<&Handshake::pid>("pid"));

void PrintTo(const Handshake& h, std::ostream* os) {
  *os << "{version " << h.version << ", pid " << h.pid << "}";
}

// Each supported scalar type has one member, all starting at zero or empty, so an untouched field
// is easy to recognize.
struct Scalars {
  bool flag = false;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  double d = 0;
  float f = 0;
  std::string text;
  // Does not own its characters: after decoding it points into the parser's memory, while text
  // above holds a copy.
  std::string_view view;
  bool operator==(const Scalars&) const = default;
};
constexpr auto kScalarFields = JsonFields<Scalars>(
    JsonField<&Scalars::flag>("flag"), JsonField<&Scalars::i8>("i8"),
    JsonField<&Scalars::i16>("i16"), JsonField<&Scalars::i32>("i32"),
    JsonField<&Scalars::i64>("i64"), JsonField<&Scalars::u8>("u8"), JsonField<&Scalars::u16>("u16"),
    JsonField<&Scalars::u32>("u32"), JsonField<&Scalars::u64>("u64"), JsonField<&Scalars::d>("d"),
    JsonField<&Scalars::f>("f"), JsonField<&Scalars::text>("text"),
    JsonField<&Scalars::view>("view"));

// The 8-bit members are widened because a stream prints int8_t and uint8_t as characters, not
// numbers.
void PrintTo(const Scalars& s, std::ostream* os) {
  *os << "{flag " << s.flag << ", i8 " << int{s.i8} << ", i16 " << s.i16 << ", i32 " << s.i32
      << ", i64 " << s.i64 << ", u8 " << unsigned{s.u8} << ", u16 " << s.u16 << ", u32 " << s.u32
      << ", u64 " << s.u64 << ", d " << s.d << ", f " << s.f << ", text \"" << s.text
      << "\", view \"" << s.view << "\"}";
}

// Builds the expected record from a zero one.
template <typename F>
Scalars With(F set) {
  Scalars s;
  set(s);
  return s;
}

struct ScalarCase {
  const char* name;
  std::string json;
  Scalars want;
};

void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.json; }

class JsonScalarFieldsTest : public ::testing::TestWithParam<ScalarCase> {
 protected:
  // A fixture member, so it is still alive when the test compares the decoded view.
  simdjson::dom::parser parser_;
};

TEST_P(JsonScalarFieldsTest, FillsRecordByTheLenientRules) {
  const ScalarCase& c = GetParam();
  Scalars got;
  // True is expected for the whole table, misfits included: the result reports valid JSON, not
  // that the values fitted.
  EXPECT_TRUE(DecodeJson(parser_, c.json, kScalarFields, got));
  EXPECT_EQ(got, c.want) << c.json;
}

// An integer field takes only numbers written without a fraction or exponent, so 2.0 and 1e3 are
// refused although their values are whole. The value must also fit the type: 127 would pass for
// i8, 128 does not. Numbers too large for 64 bits, or for a double, cost their own field and
// nothing else, so {"d":1e400,"i32":7} still sets i32. The same digits can suit one type and not
// another: a 31-digit integer is refused by i64 but gives d the value 1e30. Types are not
// converted, so "5" does not become 5.
const ScalarCase kScalarCases[] = {
    {"AllFieldsAtTheirLimits",
     R"({"flag":true,"i8":-128,"i16":32767,"i32":-2147483648,"i64":-9223372036854775808,)"
     R"("u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"d":-1.5e300,)"
     R"("f":2.5,"text":"a b","view":"c"})",
     With([](Scalars& s) {
       s.flag = true;
       s.i8 = -128;
       s.i16 = 32767;
       s.i32 = std::numeric_limits<int32_t>::min();
       // Spelled through numeric_limits because 9223372036854775808, the literal behind a minus
       // sign, does not fit a signed 64-bit type.
       s.i64 = std::numeric_limits<int64_t>::min();
       s.u8 = 255;
       s.u16 = 65535;
       s.u32 = 4294967295u;
       s.u64 = std::numeric_limits<uint64_t>::max();
       s.d = -1.5e300;
       // 2.5 is exact in binary, so comparing floats with == is reliable here.
       s.f = 2.5f;
       s.text = "a b";
       s.view = "c";
     })},
    {"EmptyObject", "{}", {}},
    {"UnknownKeysIgnored", R"({"zzz":{"i32":9},"i32x":4,"i32":1,"other":[1,2]})",
     With([](Scalars& s) { s.i32 = 1; })},
    {"KeysInCapitals", R"({"I32":7,"TEXT":"t","Flag":true})", With([](Scalars& s) {
       // Keys match without regard to ASCII letter case: "I32" reaches the field declared as
       // "i32".
       s.i32 = 7;
       s.text = "t";
       s.flag = true;
     })},
    {"LaterDuplicateWins", R"({"i32":1,"i32":2})", With([](Scalars& s) { s.i32 = 2; })},
    {"LaterDuplicateInOtherCaseWins", R"({"i32":1,"I32":2})", With([](Scalars& s) { s.i32 = 2; })},
    {"EarlierCaseVariantLoses", R"({"I32":2,"i32":1})", With([](Scalars& s) { s.i32 = 1; })},
    {"FractionIntoInteger", R"({"i32":1.5,"i64":2.0,"u8":3})", With([](Scalars& s) { s.u8 = 3; })},
    {"ExponentIntoInteger", R"({"i32":1e3,"i64":1E2,"u64":5e0})", {}},
    {"NegativeZeroFractionIntoInteger", R"({"i32":-0.0})", {}},
    {"Int8OutOfRange", R"({"i8":128,"i16":1})", With([](Scalars& s) { s.i16 = 1; })},
    {"Int8BelowRange", R"({"i8":-129})", {}},
    {"Int16OutOfRange", R"({"i16":32768,"i8":1})", With([](Scalars& s) { s.i8 = 1; })},
    {"Int32OutOfRange", R"({"i32":2147483648})", {}},
    {"Uint8OutOfRange", R"({"u8":300,"u16":300})", With([](Scalars& s) { s.u16 = 300; })},
    {"Uint16OutOfRange", R"({"u16":65536})", {}},
    {"Uint32OutOfRange", R"({"u32":4294967296})", {}},
    {"NegativeIntoUnsigned", R"({"u8":-1,"u16":-1,"u32":-1,"u64":-1})", {}},
    {"Uint64AboveInt64Max", R"({"u64":9223372036854775808,"i64":9223372036854775808})",
     With([](Scalars& s) { s.u64 = 9223372036854775808u; })},
    {"IntegerBeyond64BitsCostsOnlyItsField",
     R"({"i64":1000000000000000000000000000000,"u64":100000000000000000000,"i32":7})",
     With([](Scalars& s) { s.i32 = 7; })},
    {"IntegerBeyond64BitsIntoDouble", R"({"d":1000000000000000000000000000000})",
     With([](Scalars& s) { s.d = 1e30; })},
    {"NegativeIntegerBeyond64Bits", R"({"i64":-9223372036854775809,"i8":1})",
     With([](Scalars& s) { s.i8 = 1; })},
    {"NumberBeyondDoubleCostsOnlyItsField", R"({"d":1e400,"f":-1e999,"i32":7})",
     With([](Scalars& s) { s.i32 = 7; })},
    {"NumberBelowDoubleReadsAsZero", R"({"d":1e-400,"i32":7})",
     With([](Scalars& s) { s.i32 = 7; })},
    {"BeyondFloatRange", R"({"f":1e39,"d":1e39})", With([](Scalars& s) { s.d = 1e39; })},
    {"IntegersIntoFloatingFields", R"({"d":-3,"f":18446744073709551615})", With([](Scalars& s) {
       s.d = -3;
       // A float cannot hold 2^64 - 1; both the decoded value and this literal round to 2^64, so
       // they compare equal.
       s.f = 18446744073709551615.0f;
     })},
    {"TextIntoNumbers", R"({"i32":"5","d":"1.5","u8":"1"})", {}},
    {"BoolIntoNumbers", R"({"i32":true,"d":false})", {}},
    {"NumberAndTextIntoBool", R"({"flag":1})", {}},
    {"TextIntoBool", R"({"flag":"true"})", {}},
    {"NumberIntoText", R"({"text":5,"view":1.5})", {}},
    {"BoolObjectArrayIntoText", R"({"text":true,"view":{"a":1}})", {}},
    {"ArrayIntoText", R"({"text":["a"]})", {}},
    {"NullLeavesUnchanged", R"({"i32":5,"i32":null,"text":"a","text":null,"flag":null})",
     With([](Scalars& s) {
       // A null counts as no value: the 5 read first stays even though a later duplicate is null.
       s.i32 = 5;
       s.text = "a";
     })},
    {"NullOnly", R"({"i32":null,"text":null})", {}},
    {"WrongTypeDuplicateLeavesEarlierValue", R"({"i32":5,"i32":"x","u8":4,"u8":300})",
     With([](Scalars& s) {
       // "Later duplicate wins" holds only for values that fit. The text "x" and the too large 300
       // are skipped, leaving 5 and 4.
       s.i32 = 5;
       s.u8 = 4;
     })},
    {"StringEscapes", R"({"text":"q\"b\\s\/n\n\t"})",
     With([](Scalars& s) { s.text = "q\"b\\s/n\n\t"; })},
    {"UnicodeEscapes", R"({"text":"caf\u00e9 \ud83d\ude00","view":"\u4e2d"})", With([](Scalars& s) {
       s.text = "caf\xC3\xA9 \xF0\x9F\x98\x80";
       s.view = "\xE4\xB8\xAD";
     })},
    {"EscapedNulInText", R"({"text":"a\u0000b"})",
     With([](Scalars& s) { s.text = std::string("a\0b", 3); })},
    {"RawUtf8InText", "{\"text\":\"\xC3\xA9\"}", With([](Scalars& s) { s.text = "\xC3\xA9"; })},
    {"LoneSurrogateBecomesReplacementCharacter", R"({"text":"x\ud800y","view":"\udc00","i32":3})",
     With([](Scalars& s) {
       // A surrogate without its partner has no UTF-8 form, so it becomes U+FFFD, the bytes EF BF
       // BD; the text around it and the other fields are kept.
       s.text = "x\xEF\xBF\xBDy";
       s.view = "\xEF\xBF\xBD";
       s.i32 = 3;
     })},
    {"EscapedBackslashBeforeLetters", R"({"text":"\\ud800"})",
     With([](Scalars& s) { s.text = "\\ud800"; })},
    {"WhitespaceAroundTokens", " \n\t{ \"i32\" : 4 , \"text\" : \"x\" }\r\n ", With([](Scalars& s) {
       s.i32 = 4;
       s.text = "x";
     })},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonScalarFieldsTest, ::testing::ValuesIn(kScalarCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonHandshakeTest, DecodesTheHandshakeParameter) {
  struct Case {
    std::string json;
    Handshake want;
  };
  // The expected pairs are version, then pid. In the last case -1 does not fit an unsigned version
  // and 2147483648 is one above the int32_t maximum, so both stay 0 although the JSON is valid.
  const Case cases[] = {
      {R"({"version":1,"pid":77})", {1, 77}},
      {R"({"VERSION":1,"PID":9})", {1, 9}},
      {R"({"version":1})", {1, 0}},
      {R"({"version":2,"pid":77})", {2, 77}},
      {R"({"pid":-5,"version":"1"})", {0, -5}},
      {R"({"version":-1,"pid":2147483648})", {0, 0}},
  };
  simdjson::dom::parser parser;
  for (const Case& c : cases) {
    // A new record per case keeps one case's values from showing up in the next.
    Handshake got;
    EXPECT_TRUE(DecodeJson(parser, c.json, kHandshakeFields, got));
    EXPECT_EQ(got, c.want) << c.json;
  }
}

// Two fields whose keys differ only in letter case, declared in both orders.
struct Names {
  std::string lower;
  std::string upper;
};
constexpr auto kLowerFirst =
    JsonFields<Names>(JsonField<&Names::lower>("name"), JsonField<&Names::upper>("NAME"));
// The same two fields in reverse order, which should matter only for keys that match neither
// spelling exactly.
constexpr auto kUpperFirst =
    JsonFields<Names>(JsonField<&Names::upper>("NAME"), JsonField<&Names::lower>("name"));

TEST(JsonKeyMatchTest, ExactKeyIsPreferredOverCaseVariant) {
  struct Case {
    std::string json;
    // The names give the table first and the member second: want_lower_first_upper is the member
    // upper after decoding with kLowerFirst.
    std::string want_lower_first_lower, want_lower_first_upper;
    std::string want_upper_first_lower, want_upper_first_upper;
  };
  // In the last case NAME and name go to their exact fields, b to upper and a to lower. Then nAmE
  // matches neither exactly and overwrites the first field of the table: lower becomes x with
  // kLowerFirst, upper becomes x with kUpperFirst.
  const Case cases[] = {
      {R"({"name":"a"})", "a", "", "a", ""},
      {R"({"NAME":"b"})", "", "b", "", "b"},
      // No exact match: the first field in table order takes it.
      {R"({"Name":"c"})", "c", "", "", "c"},
      {R"({"NAME":"b","name":"a","nAmE":"x"})", "x", "b", "a", "x"},
  };
  simdjson::dom::parser parser;
  for (const Case& c : cases) {
    Names lower_first, upper_first;
    DecodeJson(parser, c.json, kLowerFirst, lower_first);
    DecodeJson(parser, c.json, kUpperFirst, upper_first);
    EXPECT_EQ(lower_first.lower, c.want_lower_first_lower) << c.json;
    EXPECT_EQ(lower_first.upper, c.want_lower_first_upper) << c.json;
    EXPECT_EQ(upper_first.lower, c.want_upper_first_lower) << c.json;
    EXPECT_EQ(upper_first.upper, c.want_upper_first_upper) << c.json;
  }
}

TEST(JsonKeyMatchTest, CaseFoldingIsAsciiOnly) {
  struct Accented {
    int32_t e = 0;
  };
  static constexpr auto kFields = JsonFields<Accented>(JsonField<&Accented::e>("\xC3\xA9"));
  simdjson::dom::parser parser;
  Accented upper;  // U+00C9 does not fold onto U+00E9 here
  // The second bytes, 0x89 and 0xA9, differ only in bit 0x20, the bit that separates ASCII
  // capitals from small letters. Folding that set this bit without first checking for a letter
  // would match the two keys.
  DecodeJson(parser, "{\"\xC3\x89\":1}", kFields, upper);
  EXPECT_EQ(upper.e, 0);
  Accented exact;
  DecodeJson(parser, "{\"\xC3\xA9\":1}", kFields, exact);
  EXPECT_EQ(exact.e, 1);
}

// A record that already holds values, to show that an invalid parameter
// resets it rather than leaving a partial fill.
Scalars Filled() {
  return With([](Scalars& s) {
    s.i32 = 11;
    s.text = "kept?";
    s.u64 = 3;
  });
}

TEST(JsonInvalidTest, InvalidJsonResetsTheWholeRecord) {
  // Many cases put a good "i32":5 before the fault, so a decoder that filled fields while still
  // checking syntax would leave a 5 behind. The one with an oversized integer and an unterminated
  // text shows that leniency about numbers does not extend to broken syntax.
  const std::string cases[] = {
      "",
      " \n",
      "{",
      R"({"i32":5)",
      R"({"i32":5,})",
      R"({"i32":5} x)",
      R"({"i32":5}{"i32":6})",
      R"({'i32':5})",
      R"({i32:5})",
      R"({"i32":01})",
      R"({"i32":-})",
      R"({"i32":1.})",
      R"({"i32":.5})",
      R"({"i32":+1})",
      R"({"i32":NaN})",
      R"({"i32":5,"text":"bad \x escape"})",
      R"({"i32":5,"text":"\u12"})",
      "{\"i32\":5,\"text\":\"\xFF\"}",
      "{\"i32\":5,\"text\":\"raw\ncontrol\"}",
      R"({"i32":100000000000000000000000,"text":"unterminated)",
      "nul",
      "tru",
  };
  simdjson::dom::parser parser;
  for (const std::string& json : cases) {
    Scalars got = Filled();
    EXPECT_FALSE(DecodeJson(parser, json, kScalarFields, got)) << json;
    // Compared with a zero record, not with Filled(): the earlier contents must be gone as well.
    EXPECT_EQ(got, Scalars{}) << json;
  }
}

TEST(JsonInvalidTest, EveryTruncationOfAnObjectResetsTheRecord) {
  // The integer under "big" exceeds 64 bits, so the cuts also run through the handling of
  // oversized numbers, besides escapes, fractions and literals.
  const std::string json =
      R"({"flag":true,"i32":-5,"u64":18446744073709551615,"d":1.25,"text":"caf\u00e9",)"
      R"("big":123456789012345678901234567890})";
  simdjson::dom::parser parser;
  Scalars whole;
  // Shows that the full text is valid, so each failure in the loop comes from the cut alone.
  ASSERT_TRUE(DecodeJson(parser, json, kScalarFields, whole));
  EXPECT_EQ(whole.i32, -5);
  // Runs from the empty text to the one lacking just the final brace; a proper prefix of an object
  // is never valid JSON.
  for (size_t cut = 0; cut < json.size(); ++cut) {
    Scalars got = Filled();
    // The view ends at the cut, but the rest of the object still follows in memory, so reading
    // past the given length could wrongly succeed.
    EXPECT_FALSE(DecodeJson(parser, std::string_view(json).substr(0, cut), kScalarFields, got))
        << cut;
    EXPECT_EQ(got, Scalars{}) << cut;
  }
}

TEST(JsonInvalidTest, ValidNonObjectRootFillsNothing) {
  // A root that is not an object is still a valid parameter, merely without fields to offer. Even
  // 1e999 passes, since its form is correct and only its size is out of range.
  const std::string cases[] = {"[1,2]", "5", "\"i32\"", "null", "true", "[{\"i32\":5}]", "1e999"};
  simdjson::dom::parser parser;
  for (const std::string& json : cases) {
    Scalars got;
    EXPECT_TRUE(DecodeJson(parser, json, kScalarFields, got)) << json;
    EXPECT_EQ(got, Scalars{}) << json;
  }
}

// With no fields to fill, the return value is the whole result: arrays and nested objects pass,
// empty or cut-off text does not.
TEST(JsonEmptyRecordTest, OnlyTellsWhetherTheParameterIsJson) {
  simdjson::dom::parser parser;
  EmptyJsonRecord record;
  EXPECT_TRUE(DecodeJson(parser, "{}", kEmptyJsonFields, record));
  EXPECT_TRUE(DecodeJson(parser, "[1,2]", kEmptyJsonFields, record));
  EXPECT_TRUE(DecodeJson(parser, R"({"a":{"b":[1,2,3]}})", kEmptyJsonFields, record));
  EXPECT_FALSE(DecodeJson(parser, "", kEmptyJsonFields, record));
  EXPECT_FALSE(DecodeJson(parser, "{", kEmptyJsonFields, record));
}

// Parsing in place: the caller's buffer has SIMDJSON_PADDING spare bytes after
// the parameter, which may hold anything (here, the next message's bytes).
TEST(JsonPaddedTest, ParsesInPlaceAndStopsAtTheGivenLength) {
  const std::string param = R"({"version":1,"pid":42})";
  // Filled with x rather than zeros, so the parser gets no help from a terminating zero byte after
  // the parameter.
  std::vector<char> buffer(param.size() + simdjson::SIMDJSON_PADDING, 'x');
  std::copy(param.begin(), param.end(), buffer.begin());
  // Written as two literals because the e of "end" is a hex digit and would otherwise be taken
  // into the \x0f escape.
  const std::string next =
      "\x0f"
      "end_transaction{";
  std::copy(next.begin(), next.end(), buffer.begin() + static_cast<std::ptrdiff_t>(param.size()));

  simdjson::dom::parser parser;
  Handshake got;
  // The view covers the parameter's length, not the buffer's; Padded tells the decoder that the
  // spare bytes behind it exist.
  EXPECT_TRUE(DecodeJson(parser, JsonText::Padded(std::string_view(buffer.data(), param.size())),
                         kHandshakeFields, got));
  EXPECT_EQ(got, (Handshake{1, 42}));

  // An empty parameter in a padded buffer is invalid, as everywhere.
  Handshake empty{5, 5};
  // The buffer still begins with a complete object, so success here would mean the zero length was
  // ignored.
  EXPECT_FALSE(DecodeJson(parser, JsonText::Padded(std::string_view(buffer.data(), 0)),
                          kHandshakeFields, empty));
  EXPECT_EQ(empty, Handshake{});
}

TEST(JsonPaddedTest, PaddedStringAndRewrittenInputAgree) {
  // Combines a number beyond double range with a lone surrogate, two inputs that need lenient
  // handling, to show that the padded and unpadded routes treat them alike.
  const simdjson::padded_string param(std::string(R"({"i32":3,"i64":1e400,"text":"\udfff"})"));
  simdjson::dom::parser parser;
  Scalars padded, unpadded;
  EXPECT_TRUE(DecodeJson(parser, JsonText::Padded(std::string_view(param.data(), param.size())),
                         kScalarFields, padded));
  EXPECT_TRUE(
      DecodeJson(parser, std::string_view(param.data(), param.size()), kScalarFields, unpadded));
  // The second decode reuses the parser, which would invalidate views from the first. These
  // records can still be compared because the JSON has no "view" key and text is a copy.
  EXPECT_EQ(padded, unpadded);
  EXPECT_EQ(padded.i32, 3);
  EXPECT_EQ(padded.text, "\xEF\xBF\xBD");
}

TEST(JsonStringViewTest, ViewPointsIntoTheParserNotTheInput) {
  simdjson::dom::parser parser;
  Scalars got;
  {
    std::string input = R"({"view":"kept","text":"copied"})";
    ASSERT_TRUE(DecodeJson(parser, input, kScalarFields, got));
    // Same length, so the characters are overwritten in place, and the string is then destroyed at
    // the end of the block. A view into the input could not still read "kept" below.
    input.assign(input.size(), '#');  // the caller's buffer is reused
  }
  EXPECT_EQ(got.view, "kept");
  EXPECT_EQ(got.text, "copied");
}

TEST(JsonParserReuseTest, OneParserServesManyParameters) {
  simdjson::dom::parser parser;
  // A large text first makes the parser grow its buffers; the short texts that follow must not
  // pick up leftovers from it.
  std::string big = R"({"text":")" + std::string(200000, 'a') + R"(","i32":1})";
  Scalars first;
  ASSERT_TRUE(DecodeJson(parser, big, kScalarFields, first));
  EXPECT_EQ(first.text.size(), 200000u);
  Scalars second;
  ASSERT_TRUE(DecodeJson(parser, R"({"i32":2})", kScalarFields, second));
  EXPECT_EQ(second.i32, 2);
  EXPECT_EQ(second.text, "");
  Scalars third = Filled();
  // A failed parse in the middle must leave the parser usable for the next one.
  EXPECT_FALSE(DecodeJson(parser, "{", kScalarFields, third));
  Scalars fourth;
  ASSERT_TRUE(DecodeJson(parser, R"({"i32":4})", kScalarFields, fourth));
  EXPECT_EQ(fourth.i32, 4);
}

// Nested records and arrays, through the ready-made hooks, the built-in
// vector and dom::* field types, and a custom hook.
struct Inner {
  int32_t a = 0;
  std::string b;
  bool operator==(const Inner&) const = default;
};
constexpr auto kInnerFields =
    JsonFields<Inner>(JsonField<&Inner::a>("a"), JsonField<&Inner::b>("b"));

void PrintTo(const Inner& i, std::ostream* os) { *os << "{a " << i.a << ", b \"" << i.b << "\"}"; }

// Sums an array of integers; anything else leaves the field as it is.
void SumIntegers(simdjson::dom::element value, int64_t& out) {
  simdjson::dom::array array;
  // Returning before out is touched is what leaves the field unchanged for a value that is not an
  // array.
  if (value.get(array) != simdjson::SUCCESS) return;
  int64_t sum = 0;
  for (simdjson::dom::element item : array) {
    int64_t n = 0;
    // Elements that do not read as int64_t are skipped: [1,2,3.5,4] adds up to 7.
    if (ReadJsonValue(item, n)) sum += n;
  }
  // Assigned once at the end rather than added to, so a repeated key replaces the earlier sum.
  out = sum;
}

struct Outer {
  Inner inner;
  std::vector<Inner> items;
  std::vector<int64_t> gen_times;
  std::vector<int32_t> counts;
  std::vector<std::string> names;
  // These three hold references into the parser's document, not copies. An empty optional covers
  // an absent key, a null and, for list and object, a value of the wrong kind.
  std::optional<simdjson::dom::element> raw;
  std::optional<simdjson::dom::array> list;
  std::optional<simdjson::dom::object> object;
  int64_t sum = 0;
  int64_t doubled = 0;
};
// The optional second template argument is a hook that replaces the reading chosen by the member's
// type. Keys need not resemble member names: gen_times is read from "gc_gen_time" and counts from
// "db_connection".
constexpr auto kOuterFields = JsonFields<Outer>(
    JsonField<&Outer::inner, JsonNested<kInnerFields>>("inner"),
    JsonField<&Outer::items, JsonNestedArray<kInnerFields>>("items"),
    JsonField<&Outer::gen_times>("gc_gen_time"), JsonField<&Outer::counts>("db_connection"),
    JsonField<&Outer::names>("names"), JsonField<&Outer::raw>("raw"),
    JsonField<&Outer::list>("list"), JsonField<&Outer::object>("object"),
    JsonField<&Outer::sum, SumIntegers>("sum"),
    JsonField<&Outer::doubled, [](simdjson::dom::element value, int64_t& out) {
      int64_t n = 0;
      // Writing only on success keeps the earlier value when the new one is not an integer.
      if (ReadJsonValue(value, n)) out = 2 * n;
    }>("doubled"));

class JsonNestedTest : public ::testing::Test {
 protected:
  // The returned record is a copy, but its raw, list and object still refer to parser_, so they
  // are good only until the next call.
  Outer Decode(std::string_view json) {
    Outer out;
    EXPECT_TRUE(DecodeJson(parser_, json, kOuterFields, out)) << json;
    return out;
  }
  simdjson::dom::parser parser_;
};

TEST_F(JsonNestedTest, NestedObjectUsesItsOwnTable) {
  // The inner table follows the same rules as the outer one: "B" reaches b and the unknown "zz" is
  // ignored.
  EXPECT_EQ(Decode(R"({"inner":{"a":1,"B":"x","zz":3}})").inner, (Inner{1, "x"}));
  EXPECT_EQ(Decode(R"({"INNER":{"a":1.5,"b":2}})").inner, Inner{});
  // A later duplicate replaces the nested record whole.
  EXPECT_EQ(Decode(R"({"inner":{"a":1},"inner":{"b":"y"}})").inner, (Inner{0, "y"}));
  // A value that is not an object leaves it as it was.
  EXPECT_EQ(Decode(R"({"inner":5})").inner, Inner{});
  // Neither the array nor the null replaces the record that the first duplicate filled.
  EXPECT_EQ(Decode(R"({"inner":{"a":1},"inner":[1],"inner":null})").inner, (Inner{1, ""}));
}

TEST_F(JsonNestedTest, ArrayOfRecordsKeepsEveryElementInPlace) {
  const Outer out = Decode(R"({"items":[{"a":1},7,{"b":"z","a":300},null,[]]})");
  // Five elements give five records, with blanks for 7, null and [], so a record's index always
  // equals its element's index in the JSON.
  const std::vector<Inner> want = {{1, ""}, {}, {300, "z"}, {}, {}};
  EXPECT_EQ(out.items, want);
  EXPECT_TRUE(Decode(R"({"items":[]})").items.empty());
  EXPECT_TRUE(Decode(R"({"items":{"a":1}})").items.empty());
  // A later array replaces the earlier list instead of extending it; the check after next shows
  // that a value that is no array leaves the list alone.
  EXPECT_EQ(Decode(R"({"items":[{"a":1}],"items":[{"a":2},{"a":3}]})").items,
            (std::vector<Inner>{{2, ""}, {3, ""}}));
  EXPECT_EQ(Decode(R"({"items":[{"a":1}],"items":"x"})").items, (std::vector<Inner>{{1, ""}}));
}

TEST_F(JsonNestedTest, ArraysOfNumbersAndTexts) {
  EXPECT_EQ(Decode(R"({"gc_gen_time":[5,7]})").gen_times, (std::vector<int64_t>{5, 7}));
  // Misfits become 0 in place instead of being dropped, again to keep positions, while the int64_t
  // maximum still fits.
  EXPECT_EQ(Decode(R"({"gc_gen_time":[5,1.5,"x",null,9223372036854775807,true]})").gen_times,
            (std::vector<int64_t>{5, 0, 0, 0, std::numeric_limits<int64_t>::max(), 0}));
  EXPECT_EQ(Decode(R"({"db_connection":[3,1,9]})").counts, (std::vector<int32_t>{3, 1, 9}));
  EXPECT_EQ(Decode(R"({"db_connection":[3,2147483648]})").counts, (std::vector<int32_t>{3, 0}));
  EXPECT_TRUE(Decode(R"({"db_connection":5})").counts.empty());
  EXPECT_TRUE(Decode(R"({"gc_gen_time":[]})").gen_times.empty());
  EXPECT_EQ(Decode(R"({"names":["a",1,"c"]})").names, (std::vector<std::string>{"a", "", "c"}));
}

TEST_F(JsonNestedTest, RawElementsForGenericWalking) {
  const Outer out = Decode(R"({"raw":{"k":[1,"two",3.5]},"list":[{"x":1},2],"object":{"o":1}})");
  ASSERT_TRUE(out.raw.has_value());
  ASSERT_EQ(out.raw->type(), simdjson::dom::element_type::OBJECT);
  simdjson::dom::array k;
  ASSERT_EQ((*out.raw)["k"].get(k), simdjson::SUCCESS);
  EXPECT_EQ(k.size(), 3u);
  double third = 0;
  ASSERT_EQ(k.at(2).get(third), simdjson::SUCCESS);
  EXPECT_EQ(third, 3.5);
  ASSERT_TRUE(out.list.has_value());
  EXPECT_EQ(out.list->size(), 2u);
  ASSERT_TRUE(out.object.has_value());
  EXPECT_EQ(out.object->size(), 1u);

  // This decode reuses the parser, so the DOM values in out must not be used from here on.
  const Outer wrong = Decode(R"({"raw":null,"list":{"x":1},"object":[1]})");
  EXPECT_FALSE(wrong.raw.has_value());
  EXPECT_FALSE(wrong.list.has_value());
  EXPECT_FALSE(wrong.object.has_value());
  // A raw field takes a value of whatever kind except null.
  EXPECT_EQ(Decode(R"({"raw":5})").raw->type(), simdjson::dom::element_type::INT64);
}

TEST_F(JsonNestedTest, CustomHooks) {
  EXPECT_EQ(Decode(R"({"sum":[1,2,3.5,4]})").sum, 7);
  // The hook returns early for a text, so the member keeps its initial 0.
  EXPECT_EQ(Decode(R"({"sum":"x"})").sum, 0);
  EXPECT_EQ(Decode(R"({"doubled":21})").doubled, 42);
  EXPECT_EQ(Decode(R"({"doubled":21,"doubled":null})").doubled, 42);  // null never reaches hooks
}

TEST(JsonElementTest, DecodesFromAParsedElement) {
  simdjson::dom::parser parser;
  // Parsing and decoding are split here, so one parsed document can feed several records, each
  // from its own part.
  const std::optional<simdjson::dom::element> root =
      ParseJson(parser, JsonText::Unpadded(R"({"outer":{"a":4,"b":"n"},"list":[{"a":5}]})"));
  ASSERT_TRUE(root.has_value());
  Inner from_object;
  // value_unsafe skips simdjson's error check, which is acceptable only because the literal above
  // contains the key.
  DecodeJsonElement((*root)["outer"].value_unsafe(), kInnerFields, from_object);
  EXPECT_EQ(from_object, (Inner{4, "n"}));
  Inner from_array;  // not an object: nothing filled
  DecodeJsonElement((*root)["list"].value_unsafe(), kInnerFields, from_array);
  EXPECT_EQ(from_array, Inner{});
}

// Arrays kept to a bound: the first elements decoded in place, the rest only
// counted, from the parsed document's length.
struct Capped {
  // Up to three elements are kept in items; cut counts those beyond the bound.
  CappedArray<int64_t, 3> numbers;
  CappedArray<Inner, 2> records;
};
// Each hook repeats the element type or table and the bound of its member, so a changed bound has
// to be changed in both places.
constexpr auto kCappedFields = JsonFields<Capped>(
    JsonField<&Capped::numbers, JsonCappedArray<int64_t, 3>>("numbers"),
    JsonField<&Capped::records, JsonNestedCappedArray<kInnerFields, 2>>("records"));

TEST(JsonCappedArrayTest, KeepsTheFirstElementsAndCountsTheRest) {
  struct Case {
    const char* json;
    std::vector<int64_t> numbers;
    size_t numbers_cut;
    std::vector<Inner> records;
    size_t records_cut;
  };
  // With a bound of 3, [1,"x",null,4,5] keeps 1, 0, 0: misfits use up places, and the last two are
  // counted, so cut is 2. When [7,8,9,10] is followed by [6], cut returns to 0 along with the new
  // items.
  const Case cases[] = {
      {R"({})", {}, 0, {}, 0},
      {R"({"numbers":[],"records":[]})", {}, 0, {}, 0},
      {R"({"numbers":[1,2,3],"records":[{"a":1},{"b":"x"}]})",
       {1, 2, 3},
       0,
       {{1, ""}, {0, "x"}},
       0},
      // Elements that do not fit, or null, stay zero in their place.
      {R"({"numbers":[1,"x",null,4,5],"records":[5,{"a":2},{"a":3}]})",
       {1, 0, 0},
       2,
       {{0, ""}, {2, ""}},
       1},
      // Not an array: the field stays as it was; a later array wins whole.
      {R"({"numbers":[7,8,9,10],"numbers":5})", {7, 8, 9}, 1, {}, 0},
      {R"({"numbers":[7,8,9,10],"numbers":[6]})", {6}, 0, {}, 0},
  };
  simdjson::dom::parser parser;
  for (const Case& c : cases) {
    // Adds the JSON to the message of each check in this pass, which would otherwise not say which
    // case failed.
    SCOPED_TRACE(c.json);
    Capped out;
    ASSERT_TRUE(DecodeJson(parser, c.json, kCappedFields, out));
    EXPECT_EQ(out.numbers.items, c.numbers);
    EXPECT_EQ(out.numbers.cut, c.numbers_cut);
    EXPECT_EQ(out.records.items, c.records);
    EXPECT_EQ(out.records.cut, c.records_cut);
  }
}

TEST(JsonCappedArrayTest, AHundredThousandElementsAllocateOnlyTheBound) {
  std::string json = R"({"numbers":[)";
  for (int i = 0; i < 100000; ++i) json += i == 0 ? "1" : ",1";
  json += "]}";
  simdjson::dom::parser parser;
  Capped out;
  ASSERT_TRUE(DecodeJson(parser, json, kCappedFields, out));
  EXPECT_EQ(out.numbers.items.size(), 3u);
  // Capacity is checked as well as size, because a vector reserved for all the elements and then
  // shortened to 3 would still hold the large allocation.
  EXPECT_LE(out.numbers.items.capacity(), 3u);
  // 100000 elements less the 3 that are kept.
  EXPECT_EQ(out.numbers.cut, 99997u);
}

}  // namespace
}  // namespace halvoren::utils
