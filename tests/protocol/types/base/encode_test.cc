// The three forms of every wire value kind against golden bytes, texts over
// their length field, Ipv4 parsing, Map key semantics and Nullable failures.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "protocol/types/base/base.h"
#include "support/log_capture.h"
#include "support/wire_values.h"
#include "utils/failure.h"

namespace halvoren::wire {
namespace {

using ::halvoren::testing::HexOf;

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// A write step and the bytes it should append, as uppercase hex pairs separated by single spaces,
// the form HexOf returns.
struct Golden {
  std::string name;
  std::function<void(ByteBuffer&)> write;
  std::string expected;
};

// The marker byte EE goes in first and is left out of the comparison. Byte 5 in typed form leaves
// EE 01 05 in the buffer and is compared as "01 05". The size is asserted before the first byte is
// read.
void ExpectGolden(const std::vector<Golden>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    out.AppendU8(0xEE);  // writers append; they never touch what is there
    c.write(out);
    ASSERT_GE(out.Size(), 1u);
    EXPECT_EQ(out.Data()[0], 0xEE);
    EXPECT_EQ(HexOf(out.Data() + 1, out.Size() - 1), c.expected);
  }
}

// std::function needs a callable that can be copied, while kinds such as List and Nullable own
// unique_ptrs and can only be moved. The shared_ptr holds the value so that the lambda can be
// copied. Typed gives the form that starts with the type code.
template <typename T>
std::function<void(ByteBuffer&)> Typed(T value) {
  auto held = std::make_shared<T>(std::move(value));
  return [held](ByteBuffer& out) { held->Write(out); };
}
// The raw form starts with the length of the content in place of a type code: Int -2 begins with
// 03 when typed and with 04 when raw. For Byte the two look the same, because its code and its
// width are both 1.
template <typename T>
std::function<void(ByteBuffer&)> Raw(T value) {
  auto held = std::make_shared<T>(std::move(value));
  return [held](ByteBuffer& out) { held->WriteRaw(out); };
}
// The bare content, with neither type code nor length; the reader has to know both from elsewhere.
template <typename T>
std::function<void(ByteBuffer&)> Content(T value) {
  auto held = std::make_shared<T>(std::move(value));
  return [held](ByteBuffer& out) { held->WriteRawContent(out); };
}

// All numbers are written with the highest byte first. Int24 keeps only the low three bytes and
// raises nothing when the value does not fit: 0x7F123456 becomes 12 34 56, and 2^24 becomes 0.
TEST(WireEncode, FixedWidthKinds) {
  ExpectGolden({
      {"Null", Typed(Null()), "00"},
      {"Byte typed", Typed(Byte(5)), "01 05"},
      {"Byte raw", Raw(Byte(0xFF)), "01 FF"},
      {"Byte content", Content(Byte(5)), "05"},
      {"Int16 typed", Typed(Int16(1)), "02 00 01"},
      {"Int16 typed -2", Typed(Int16(-2)), "02 FF FE"},
      {"Int16 raw", Raw(Int16(-2)), "02 FF FE"},
      {"Int16 content", Content(Int16(0x1234)), "12 34"},
      {"Int typed -2", Typed(Int(-2)), "03 FF FF FF FE"},
      {"Int raw -2", Raw(Int(-2)), "04 FF FF FF FE"},
      {"Int content", Content(Int(0x01020304)), "01 02 03 04"},
      {"Int64 typed 256", Typed(Int64(256)), "04 00 00 00 00 00 00 01 00"},
      {"Int64 raw", Raw(Int64(-2)), "08 FF FF FF FF FF FF FF FE"},
      {"Int64 content", Content(Int64(kMin64)), "80 00 00 00 00 00 00 00"},
      {"Float typed 1.5", Typed(Float(1.5f)), "05 3F C0 00 00"},
      {"Float raw 1.5", Raw(Float(1.5f)), "04 3F C0 00 00"},
      {"Float content -2", Content(Float(-2.0f)), "C0 00 00 00"},
      {"Int24 1000000", Typed(Int24(1000000)), "07 0F 42 40"},
      {"Int24 -1", Typed(Int24(-1)), "07 FF FF FF"},
      {"Int24 2^24 drops bit 24", Typed(Int24(1 << 24)), "07 00 00 00"},
      {"Int24 top byte dropped", Typed(Int24(0x7F123456)), "07 12 34 56"},
  });
}

// The static helpers take the plain value and append what an object would, so a caller can write
// it without building one. WriteTyped puts the type code in front, WriteRawOf the length, and
// WriteContent nothing.
TEST(WireEncode, StaticHelpersMatchTheValues) {
  ExpectGolden({
      {"Byte::WriteTyped", [](ByteBuffer& o) { Byte::WriteTyped(7, o); }, "01 07"},
      {"Int::WriteRawOf", [](ByteBuffer& o) { Int::WriteRawOf(1, o); }, "04 00 00 00 01"},
      {"Int64::WriteTyped", [](ByteBuffer& o) { Int64::WriteTyped(1, o); },
       "04 00 00 00 00 00 00 00 01"},
      {"Float::WriteContent", [](ByteBuffer& o) { Float::WriteContent(1.5f, o); }, "3F C0 00 00"},
      {"Int24::WriteTyped", [](ByteBuffer& o) { Int24::WriteTyped(1, o); }, "07 00 00 01"},
      {"Number::WriteRawOf", [](ByteBuffer& o) { Number::WriteRawOf(1000, o); }, "02 03 E8"},
      {"Number::WriteContent", [](ByteBuffer& o) { Number::WriteContent(-129, o); }, "FF 7F"},
      {"String::WriteRawOf", [](ByteBuffer& o) { String::WriteRawOf("hi", o); }, "02 68 69"},
  });
}

TEST(WireEncode, NumberRawForm) {
  // The width is the smallest whose positive range holds the magnitude. 127 and -127 take one
  // byte, while 128 and -128 both take two, although -128 would fit into one as two's complement.
  // 32768 needs a third byte to keep its top bit clear, and the step from 7 to 8 bytes comes at
  // 2^55. The smallest int64 stays at 8 bytes.
  struct Case {
    int64_t v;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, "01 00"},
      {1, "01 01"},
      {127, "01 7F"},
      {-127, "01 81"},
      {128, "02 00 80"},
      {255, "02 00 FF"},
      {1000, "02 03 E8"},
      {-1, "01 FF"},
      {-128, "02 FF 80"},
      {-129, "02 FF 7F"},
      {-1000, "02 FC 18"},
      {32768, "03 00 80 00"},
      {2147483648LL, "05 00 80 00 00 00"},
      {1700000000000LL, "06 01 8B CF E5 68 00"},
      {(1LL << 55) - 1, "07 7F FF FF FF FF FF FF"},
      {(1LL << 55), "08 00 80 00 00 00 00 00 00"},
      {kMax64, "08 7F FF FF FF FF FF FF FF"},
      {kMin64, "08 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    // The writers append, so each form needs a buffer of its own.
    ByteBuffer raw, big_raw, content, big_content;
    Number(c.v).WriteRaw(raw);
    // BigNumber must give the same bytes as Number for each value in the table, in both forms.
    BigNumber(c.v).WriteRaw(big_raw);
    Number(c.v).WriteRawContent(content);
    BigNumber(c.v).WriteRawContent(big_content);
    EXPECT_EQ(HexOf(raw), c.expected);
    EXPECT_EQ(HexOf(big_raw), c.expected);
    // The content form is the raw form without its width byte.
    EXPECT_EQ(HexOf(content), std::string(c.expected).substr(3));
    EXPECT_EQ(HexOf(big_content), HexOf(content));
  }
}

// The typed texts differ in the size of their length field: one byte for TinyString, two for
// SmallString, four for String. The raw form of String has a prefix of its own that takes one byte
// for short texts. Strings has a two-byte count and then a two-byte length before each text, so an
// empty text still takes 00 00.
TEST(WireEncode, TextKinds) {
  ExpectGolden({
      {"TinyString", Typed(TinyString("hi")), "11 02 68 69"},
      {"SmallString", Typed(SmallString("hi")), "12 00 02 68 69"},
      {"String typed", Typed(String("hi")), "13 00 00 00 02 68 69"},
      {"String raw", Raw(String("hi")), "02 68 69"},
      {"String content", Content(String("hi")), "68 69"},
      {"empty String raw", Raw(String("")), "00"},
      {"empty String typed", Typed(String("")), "13 00 00 00 00"},
      {"String bytes kept as they are", Raw(String(std::string("\0\xFF", 2))), "02 00 FF"},
      {"EmptyStrings", Typed(EmptyStrings()), "2C 00 00"},
      {"Strings", Typed(Strings({"a", ""})), "2C 00 02 00 01 61 00 00"},
  });
}

// Up to 127 the prefix is the length itself. Above that, a lead byte gives the negated number of
// length bytes: FE is -2 as a signed byte, followed by 00 80 for 128. 40000 is 9C 40, whose top
// bit is set, so a leading 00 is added and the lead byte becomes FD, or -3.
TEST(WireEncode, StringRawPrefixGrowsAt128Bytes) {
  struct Case {
    size_t length;
    const char* prefix;
  };
  for (const Case& c : {Case{127, "7F"}, Case{128, "FE 00 80"}, Case{40000, "FD 00 9C 40"}}) {
    SCOPED_TRACE(c.length);
    ByteBuffer out;
    String(std::string(c.length, 'x')).WriteRaw(out);
    // Whatever was written beyond the text itself is the prefix.
    size_t prefix_length = out.Size() - c.length;
    EXPECT_EQ(HexOf(out.Data(), prefix_length), c.prefix);
    EXPECT_EQ(out.Data()[prefix_length], 'x');
  }
}

// A text longer than its length field is cut to the field's maximum, so the
// length written always matches the bytes that follow and a reader stays in
// step: decoding yields the cut text and consumes exactly what was written.
TEST(WireEncode, OversizeTextsAreCutToTheirLengthField) {
  std::string long_text(70000, 'x');
  // Repeating the alphabet makes neighbouring bytes differ, so a text cut or read back at a
  // shifted position would not compare equal. The x's only set the size.
  for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i % 26);

  // make builds the value that is too long, expected the one a reader should get, and header is
  // the hex the output must start with.
  struct Case {
    const char* name;
    std::function<TypePtr()> make;
    std::function<TypePtr()> expected;
    const char* header;
  };
  const std::vector<Case> cases = {
      {"TinyString over 255",
       [&] { return std::make_unique<TinyString>(long_text.substr(0, 300)); },
       [&] { return std::make_unique<TinyString>(long_text.substr(0, 255)); }, "11 FF"},
      {"TinyString of exactly 255",
       [&] { return std::make_unique<TinyString>(long_text.substr(0, 255)); },
       [&] { return std::make_unique<TinyString>(long_text.substr(0, 255)); }, "11 FF"},
      {"SmallString over 65535", [&] { return std::make_unique<SmallString>(long_text); },
       [&] { return std::make_unique<SmallString>(long_text.substr(0, 65535)); }, "12 FF FF"},
      {"Strings element over 65535",
       [&] {
         // The short "z" after the cut text is found only if the first length matches the bytes
         // written; otherwise the reader would look for it in the wrong place.
         return std::make_unique<Strings>(std::vector<std::string>{long_text, "z"});
       },
       [&] {
         return std::make_unique<Strings>(
             std::vector<std::string>{long_text.substr(0, 65535), "z"});
       },
       "2C 00 02 FF FF"},
      {"Map key over 255",
       [&] {
         // 256 is one more than the key's length byte can hold. Keeping just its low byte would
         // write 00, and a reader would then take the key's first letter, 61, for the type code of
         // the value.
         auto m = std::make_unique<Map>();
         m->Set(long_text.substr(0, 256), std::make_unique<Byte>(1));
         return m;
       },
       [&] {
         auto m = std::make_unique<Map>();
         m->Set(long_text.substr(0, 255), std::make_unique<Byte>(1));
         return m;
       },
       "32 00 00 00 01 FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    c.make()->Write(out);
    std::string header = c.header;
    EXPECT_EQ(HexOf(out).substr(0, header.size()), header);
    auto decoded = Decode(out);
    // Nothing may be left over: text bytes beyond the stated length would remain in the buffer
    // here.
    EXPECT_EQ(out.Remaining(), 0u);
    auto expected = c.expected();
    EXPECT_TRUE(::halvoren::testing::ValuesEqual(decoded.get(), expected.get()));
  }
}

TEST(WireEncode, StringsOverMaxCountWritesTheFirst65535) {
  // Each text is a single digit, the last one of its index, so each takes three bytes and text i
  // starts at offset 3 + 3 * i.
  std::vector<std::string> texts(70000);
  for (size_t i = 0; i < texts.size(); ++i) texts[i] = std::to_string(i % 10);
  ByteBuffer out;
  Strings(texts).Write(out);
  EXPECT_EQ(HexOf(out.Data(), 3), "2C FF FF");
  EXPECT_EQ(out.Size(), 3u + 65535u * 3u);  // each text: 2 length bytes + 1 byte
  // Each text: 00 01 and its one digit, in order; the rest is left out.
  for (size_t i = 0; i < 65535; i += 4099) {
    const size_t at = 3 + i * 3;
    ASSERT_EQ(out.Data()[at], 0x00);
    ASSERT_EQ(out.Data()[at + 1], 0x01);
    EXPECT_EQ(out.Data()[at + 2], static_cast<uint8_t>('0' + i % 10)) << i;
  }
  // The output has to end with text 65534, the last one that fits the two-byte count; its digit is
  // 4.
  EXPECT_EQ(out.Data()[out.Size() - 1], static_cast<uint8_t>('0' + 65534 % 10));
}

// The text must split at its dots into exactly four parts, or nothing is written. Each part is
// read as a decimal number and reduced to its low byte: 300 is 0x12C and gives 2C, -1 gives FF,
// 256 gives 00. A part that is not wholly a number, such as "x", "4x" or one with a space, counts
// as 0, so "..." is four zeros.
TEST(WireEncode, Ipv4) {
  struct Case {
    const char* text;
    const char* content;  // "" when nothing at all is written
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "0A 00 00 01"},
      {"300.1.1.1", "2C 01 01 01"},
      {"-1.0.0.0", "FF 00 00 00"},
      {"255.255.255.255", "FF FF FF FF"},
      {"+7.08.x.256", "07 08 00 00"},
      {"1..2.3", "01 00 02 03"},  // an empty part is not a number
      {"1.2.3.", "01 02 03 00"},
      {"1.2.3.-", "01 02 03 00"},
      {"1.2.3.+", "01 02 03 00"},
      {" 1.2 .3.4", "00 00 03 04"},
      {"1.2.3.4x", "01 02 03 00"},
      {"1.2.3.--4", "01 02 03 00"},
      // Beyond int64 the nearest limit: INT64_MAX ends in FF, INT64_MIN in 00.
      {"9223372036854775807.9223372036854775808.-9223372036854775808.-9223372036854775809",
       "FF FF 00 00"},
      {"18446744073709551617.-18446744073709551617.99999999999999999999999.-9223372036854775807",
       "FF 00 FF 01"},
      {"localhost", ""},
      {"", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"...", "00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ByteBuffer raw, content, static_raw;
    Ipv4(c.text).WriteRaw(raw);
    Ipv4(c.text).WriteRawContent(content);
    Ipv4::WriteRawOf(c.text, static_raw);
    EXPECT_EQ(HexOf(content), c.content);
    // A text that is not an address leaves out the length byte as well, so the raw form is empty
    // and not 00.
    std::string expected_raw = *c.content ? std::string("04 ") + c.content : "";
    EXPECT_EQ(HexOf(raw), expected_raw);
    EXPECT_EQ(HexOf(static_raw), expected_raw);
  }
}

// Moves the elements into a new Pack. With an empty list the result holds only its count, which in
// raw form is 01 00.
std::unique_ptr<Pack> PackOf(std::vector<std::unique_ptr<RawType>> elements) {
  auto pack = std::make_unique<Pack>();
  for (auto& e : elements) pack->Data.push_back(std::move(e));
  return pack;
}

// The body is a count followed by each element in raw form, with a single 00 for an absent one.
// Here that is 02, then 01 05, then 00: four bytes, which the raw form states in front and the
// content form leaves out.
TEST(WireEncode, Pack) {
  Pack byte_and_absent;
  byte_and_absent.Add(std::make_unique<Byte>(5)).AddAbsent();
  ByteBuffer raw, content;
  byte_and_absent.WriteRaw(raw);
  byte_and_absent.WriteRawContent(content);
  EXPECT_EQ(HexOf(raw), "04 02 01 05 00");
  EXPECT_EQ(HexOf(content), "02 01 05 00");

  // Even an empty Pack has a body, the count 00, so its length is 1.
  Pack empty;
  ByteBuffer empty_raw, empty_content;
  empty.WriteRaw(empty_raw);
  empty.WriteRawContent(empty_content);
  EXPECT_EQ(HexOf(empty_raw), "01 00");
  EXPECT_EQ(HexOf(empty_content), "00");

  Pack mixed;
  // The body has 19 (13) bytes: 1 for the count, 5 for Int, 3 for Number, 3 for String, 5 for Ipv4
  // and 2 for the empty Pack. Each element brings its own length, as its raw form does.
  mixed.Add(std::make_unique<Int>(-2))
      .Add(std::make_unique<Number>(300))
      .Add(std::make_unique<String>("ab"))
      .Add(std::make_unique<Ipv4>("10.0.0.1"))
      .Add(PackOf({}));
  ExpectGolden({{"mixed", [&](ByteBuffer& o) { mixed.WriteRaw(o); },
                 "13 05 04 FF FF FF FE 02 01 2C 02 61 62 04 0A 00 00 01 01 00"}});
}

TEST(WireEncode, PackBodyOver127BytesGetsALongPrefix) {
  Pack pack;
  // Both the Pack's length and the String's length inside it are over 127, so the long prefix
  // appears twice.
  pack.Add(std::make_unique<String>(std::string(200, 'q')));
  ByteBuffer out;
  pack.WriteRaw(out);
  // body: count 01, the String's prefix FE 00 C8, 200 bytes = 204 (CC) bytes.
  EXPECT_EQ(HexOf(out.Data(), 7), "FE 00 CC 01 FE 00 C8");
  EXPECT_EQ(out.Size(), 3u + 204u);

  Pack many;
  // Here the count itself is over 127, which shows that it follows the same prefix rule as a
  // length.
  for (int i = 0; i < 130; ++i) many.AddAbsent();
  ByteBuffer many_out;
  many.WriteRaw(many_out);
  // body: count FE 00 82, then 130 absent markers = 133 (85) bytes.
  EXPECT_EQ(HexOf(many_out.Data(), 6), "FE 00 85 FE 00 82");
  EXPECT_EQ(many_out.Size(), 3u + 133u);
}

// The raw form is a length, a 01 for present, and the content of the held value without its own
// length: "ab" gives 03 01 61 62. An absent value is a single 00. An Ipv4 that writes nothing
// still counts as present and gives 01 01, so the two stay distinct.
TEST(WireEncode, Nullable) {
  auto pack = std::make_unique<Pack>();
  pack->Add(std::make_unique<Byte>(5)).AddAbsent();
  ExpectGolden({
      {"String ab", Raw(Nullable(std::make_unique<String>("ab"))), "03 01 61 62"},
      {"Number 300", Raw(Nullable(std::make_unique<Number>(300))), "03 01 01 2C"},
      {"BigNumber -1", Raw(Nullable(std::make_unique<BigNumber>(-1))), "02 01 FF"},
      {"absent", Raw(Nullable()), "00"},
      {"Ipv4 writing nothing", Raw(Nullable(std::make_unique<Ipv4>("localhost"))), "01 01"},
      {"Ipv4", Raw(Nullable(std::make_unique<Ipv4>("1.2.3.4"))), "05 01 01 02 03 04"},
      {"Pack body", Raw(Nullable(std::move(pack))), "05 01 02 01 05 00"},
      {"WritePresent",
       [](ByteBuffer& o) { Nullable::WritePresent(o, [](ByteBuffer& b) { b.AppendU16(7); }); },
       "03 01 00 07"},
  });
}

// The presence byte counts towards the length. 127 letters alone would fit the one-byte prefix,
// but with that byte the total is 128 and the long form is needed.
TEST(WireEncode, NullableOverLongContent) {
  ByteBuffer out;
  Nullable(std::make_unique<String>(std::string(127, 'a'))).WriteRaw(out);
  EXPECT_EQ(HexOf(out.Data(), 4), "FE 00 80 01");  // 1 + 127 = 128
  EXPECT_EQ(out.Size(), 3u + 128u);
}

TEST(WireEncode, NullableHasNoContentForm) {
  halvoren::testing::LogCapture log;
  ByteBuffer out;
  // A byte already in the buffer, so the check at the end shows that neither failing call added or
  // removed anything.
  out.AppendU8(0xAB);
  Nullable absent;
  try {
    absent.WriteRawContent(out);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "nullable doesn't implement WriteRawContent");
  }
  // A Nullable holding a Nullable fails the same way and writes nothing.
  Nullable nested(std::make_unique<Nullable>(std::make_unique<Byte>(1)));
  try {
    // The outer raw form needs the content of the inner Nullable, which has none. The failure has
    // to come before the length or the presence byte reaches out.
    nested.WriteRaw(out);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "nullable doesn't implement WriteRawContent");
  }
  EXPECT_EQ(HexOf(out), "AB");
  // This differs from Decode, whose failures put their text in the log once before they are
  // raised.
  EXPECT_EQ(log.Text(), "");  // this failure is not logged
}

// A four-byte count is followed by each element in typed form. An absent element and a Null are
// both written as 00, so a reader cannot tell them apart. Empty containers inside a list still
// write their code and a zero count.
TEST(WireEncode, List) {
  List int16_and_null;
  int16_and_null.Add(std::make_unique<Int16>(1)).Add(std::make_unique<Null>());
  List with_absent;
  with_absent.Add(nullptr).Add(std::make_unique<Byte>(2));
  List nested;
  nested.Add(std::make_unique<List>()).Add(std::make_unique<Map>());
  ExpectGolden({
      {"Int16 and Null", [&](ByteBuffer& o) { int16_and_null.Write(o); },
       "31 00 00 00 02 02 00 01 00"},
      {"absent element", [&](ByteBuffer& o) { with_absent.Write(o); }, "31 00 00 00 02 00 01 02"},
      {"empty", Typed(List()), "31 00 00 00 00"},
      {"nested", [&](ByteBuffer& o) { nested.Write(o); },
       "31 00 00 00 02 31 00 00 00 00 32 00 00 00 00"},
  });
}

// Each entry is a one-byte key length, the key and the typed value. An absent value is written as
// 00 and its entry still counts, so a reader gets the key back.
TEST(WireEncode, Map) {
  Map one;
  one.Set("a", std::make_unique<Byte>(1));
  Map absent_value;
  absent_value.Set("a", nullptr);
  ExpectGolden({
      {"single entry", [&](ByteBuffer& o) { one.Write(o); }, "32 00 00 00 01 01 61 01 01"},
      {"absent value", [&](ByteBuffer& o) { absent_value.Write(o); }, "32 00 00 00 01 01 61 00"},
      {"EmptyMap", Typed(EmptyMap()), "32 00 00 00 00"},
  });
}

TEST(WireEncode, MapSetReplacesAndKeepsFirstInsertionOrder) {
  Map m;
  // Set returns the map, so calls can be chained. The third call finds "a" already there and
  // changes its value in place: the map keeps two entries, and "a" is still written before "b".
  m.Set("a", std::make_unique<Byte>(1))
      .Set("b", std::make_unique<Byte>(2))
      .Set("a", std::make_unique<Byte>(3));
  ASSERT_EQ(m.Data.size(), 2u);
  EXPECT_TRUE(m.Contains("a"));
  EXPECT_FALSE(m.Contains("c"));
  // Asserted first because the next line uses the pointer.
  ASSERT_NE(As<Byte>(m.Get("a")), nullptr);
  EXPECT_EQ(As<Byte>(m.Get("a"))->Data, 3);
  EXPECT_EQ(m.Get("c"), nullptr);
  ByteBuffer out;
  m.Write(out);
  EXPECT_EQ(HexOf(out), "32 00 00 00 02 01 61 01 03 01 62 01 02");

  // Setting an absent value keeps the key. Get then returns null just as it does for the unknown
  // key "c", so only Contains tells the two apart.
  m.Set("b", nullptr);
  EXPECT_TRUE(m.Contains("b"));
  EXPECT_EQ(m.Get("b"), nullptr);
}

}  // namespace
}  // namespace halvoren::wire
