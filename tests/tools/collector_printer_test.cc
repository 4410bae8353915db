// Tests of the local collector: its JSON printer of wire values and records,
// the strict raw-form reader, frames and options, and one loopback run of the
// server (preface, session answer, a request from the command line).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/frames.h"
#include "collector/json_writer.h"
#include "collector/options.h"
#include "collector/output.h"
#include "collector/raw_reader.h"
#include "collector/record_printer.h"
#include "collector/server.h"
#include "collector/value_printer.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"

namespace halvoren::collector {
namespace {

using Bytes = std::vector<uint8_t>;

// EXPECT_TRUE does not stop the test: after a typo in a hex literal the caller goes on with
// whatever ParseHex left in `out`, so look at this failure first when others follow it.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  EXPECT_TRUE(ParseHex(hex, out)) << hex;
  return out;
}

std::string JsonOfString(std::string_view bytes) {
  std::string out;
  AppendJsonString(out, bytes);
  return out;
}

// The envelope value printed inside an object, e.g. {"value":{"Int":1}}.
std::string EnvelopeValueJson(std::string_view hex) {
  // WriteEnvelopeValue adds keys to an object that is already open: "value", and depending on the
  // input also "error" and "hex", or "trailing_hex". Without the surrounding object the output
  // would have keys but no braces.
  JsonWriter json;
  json.BeginObject();
  WriteEnvelopeValue(FromHex(hex), json);
  json.EndObject();
  return json.Take();
}

// Prints a record whose kind is a two-byte number at its start. Unlike WriteEnvelopeValue, the
// record printer opens and closes its own object, so the writer is handed over fresh.
std::string TypedRecordJson(const Bytes& bytes) {
  JsonWriter json;
  WriteTypedRecord(bytes, json);
  return json.Take();
}

// The counterpart for records in raw form, whose kind takes four bytes: 00 00 00 11 is kind 17.
// Handing typed bytes to this function, or raw bytes to the other, makes the kind come out wrong.
std::string RawRecordJson(const Bytes& bytes) {
  JsonWriter json;
  WriteRawRecord(bytes, json);
  return json.Take();
}

// ---------------------------------------------------------------- JSON

TEST(CollectorJsonTest, StringsEscapeControlAndInvalidUtf8Bytes) {
  struct Case {
    std::string_view bytes;
    std::string_view json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\u00ff")"},
      {"a\x80z", R"("a\u0080z")"},                            // lone continuation byte
      {"\xc0\x80", R"("\u00c0\u0080")"},                      // overlong NUL
      {"\xe0\x80\xaf", R"("\u00e0\u0080\u00af")"},            // overlong three-byte form
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // above U+10FFFF
      {"\xe2\x82", R"("\u00e2\u0082")"},                      // cut short at the end
      {"\xc3(", R"("\u00c3(")"},                              // lead byte without continuation
  };
  for (const auto& c : cases) {
    // The failure message shows the input as hex because several cases are not printable text.
    EXPECT_EQ(JsonOfString(c.bytes), c.json)
        << HexOf({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()});
  }
}

// Chains the calls so that a comma is due in different situations: after a plain value, after
// null, before a nested object, and after an array that closed just before the next key. The empty
// object inside the array checks that a container without members leaves no stray comma behind.
// 0.1f must print as 0.1 and not as the longer decimal of its binary value, and Raw copies its
// text without quoting it.
TEST(CollectorJsonTest, WriterPlacesCommasAndKeys) {
  JsonWriter json;
  json.BeginObject().Key("a").Int(-1).Key("b").BeginArray().UInt(1).Null().Bool(true);
  json.BeginObject().EndObject().EndArray().Key("c").Float(1.5f).Key("d").Float(0.1f);
  json.Key("e").Hex(Bytes{0x0a, 0xff}).Key("f").Raw(R"({"x":1})").EndObject();
  EXPECT_EQ(json.Text(), R"({"a":-1,"b":[1,null,true,{}],"c":1.5,"d":0.1,"e":"0aff","f":{"x":1}})");
}

// JSON has no number for these three values, so they are written as quoted names. A bare NaN would
// make the whole output line unreadable for a JSON parser.
TEST(CollectorJsonTest, NonFiniteFloatsBecomeStrings) {
  JsonWriter json;
  json.BeginArray().Float(std::numeric_limits<float>::quiet_NaN());
  json.Float(std::numeric_limits<float>::infinity()).Float(-std::numeric_limits<float>::infinity());
  json.EndArray();
  EXPECT_EQ(json.Text(), R"(["NaN","Infinity","-Infinity"])");
}

// Blanks may stand between pairs but not inside one: "00 0a FF" gives three bytes, while "0 0" is
// refused as two half bytes. Letters of both cases count. For refused input the test looks at the
// return value alone and not at what is left in the vector.
TEST(CollectorJsonTest, ParseHexAcceptsPairsAndRejectsTheRest) {
  Bytes out;
  EXPECT_TRUE(ParseHex("00 0a FF", out));
  EXPECT_EQ(out, (Bytes{0x00, 0x0a, 0xff}));
  for (std::string_view bad : {"0", "0g", "0 0", "xyz"}) {
    Bytes ignored;
    EXPECT_FALSE(ParseHex(bad, ignored)) << bad;
  }
}

// ---------------------------------------------------------------- typed values

TEST(CollectorValueTest, EachTypedKindPrintsAsOneKeyObject) {
  struct Case {
    std::string_view hex;
    std::string_view json;
  };
  // The first byte is the type code and numbers follow with the high byte first: 02 ff fe is an
  // Int16 of 0xfffe, which is -2. The three text kinds differ in the width of their length: one
  // byte after 11, two after 12, four after 13. A map has a four-byte count, then for each entry a
  // key with a one-byte length and a typed value, so 04 74 78 69 64 is the key "txid". Lists print
  // as bare arrays, without a key for their kind. Empty input and a lone 00 both print null.
  const Case cases[] = {
      {"", R"({"value":null})"},
      {"00", R"({"value":null})"},
      {"01 2a", R"({"value":{"Byte":42}})"},
      {"01 ff", R"({"value":{"Byte":255}})"},
      {"02 ff fe", R"({"value":{"Int16":-2}})"},
      {"03 ff ff ff fe", R"({"value":{"Int":-2}})"},
      {"04 00 00 00 00 00 00 01 00", R"({"value":{"Int64":256}})"},
      {"04 80 00 00 00 00 00 00 00", R"({"value":{"Int64":-9223372036854775808}})"},
      {"05 3f c0 00 00", R"({"value":{"Float":1.5}})"},
      {"07 0f 42 40", R"({"value":{"Int24":1000000}})"},
      {"07 ff ff ff", R"({"value":{"Int24":-1}})"},
      {"11 02 68 69", R"({"value":{"TinyString":"hi"}})"},
      {"12 00 02 68 69", R"({"value":{"SmallString":"hi"}})"},
      {"13 00 00 00 02 68 69", R"({"value":{"String":"hi"}})"},
      {"13 00 00 00 02 ff 0a", R"({"value":{"String":"\u00ff\n"}})"},
      {"2c 00 00", R"({"value":{"Strings":[]}})"},
      {"2c 00 02 00 01 61 00 00", R"({"value":{"Strings":["a",""]}})"},
      {"31 00 00 00 02 03 00 00 00 01 00", R"({"value":[{"Int":1},null]})"},
      {"31 00 00 00 01 31 00 00 00 00", R"({"value":[[]]})"},
      {"32 00 00 00 00", R"({"value":{"Map":{}}})"},
      {"32 00 00 00 01 04 74 78 69 64 04 00 00 00 00 00 00 00 2a",
       R"({"value":{"Map":{"txid":{"Int64":42}}}})"},
      {"32 00 00 00 02 01 61 00 01 62 32 00 00 00 01 01 63 2c 00 00",
       R"({"value":{"Map":{"a":null,"b":{"Map":{"c":{"Strings":[]}}}}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvelopeValueJson(c.hex), c.json) << c.hex;
}

// Separates two outcomes. A value that cannot be decoded faithfully prints as null with an error
// and the complete input in hex. A value that decodes but leaves bytes over is kept, and the rest
// appears as "trailing_hex": 01 02 is a Byte of 2, and 03 remains. The duplicate key case is a map
// of count 2 with the key "a" twice, where printing one entry would hide the other.
TEST(CollectorValueTest, MalformedValuesFallBackToHex) {
  struct Case {
    std::string_view hex;
    std::string_view json;
  };
  const Case cases[] = {
      // declared length beyond the payload: the lenient decoding would pad it
      {"13 00 00 00 05 61 62",
       R"j({"value":null,"error":"value cut short or not in canonical form (duplicate map key?)","hex":"13000000056162"})j"},
      {"02 ff",
       R"j({"value":null,"error":"value cut short or not in canonical form (duplicate map key?)","hex":"02ff"})j"},
      {"32 00 00 00 02 01 61 01 01 01 61 01 02",
       R"j({"value":null,"error":"value cut short or not in canonical form (duplicate map key?)","hex":"32000000020161010101610102"})j"},
      {"06",
       R"j({"value":null,"error":"error to decode tavix protocol packet (type: 6)","hex":"06"})j"},
      {"ff",
       R"j({"value":null,"error":"error to decode tavix protocol packet (type: 255)","hex":"ff"})j"},
      {"05 3f", R"({"value":null,"error":"truncated: need 4 bytes, 1 left","hex":"053f"})"},
      {"07 00 01", R"({"value":null,"error":"truncated: need 3 bytes, 2 left","hex":"070001"})"},
      {"01 02 03", R"({"value":{"Byte":2},"trailing_hex":"03"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvelopeValueJson(c.hex), c.json) << c.hex;
}

// The value is a map of 36 bytes holding an Int64 and a nested list, so the cuts fall inside
// counts, keys, lengths and contents at different depths.
TEST(CollectorValueTest, EveryTruncationOfAValueIsReportedNotPadded) {
  Bytes whole = FromHex(
      "32 00 00 00 02 04 74 78 69 64 04 00 00 00 00 00 00 00 2a"
      "01 6c 31 00 00 00 02 12 00 01 61 2c 00 01 00 01 62");
  // Starts at 1 because empty input is a valid absent value: it prints null without an error and
  // would fail the check below.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    JsonWriter json;
    json.BeginObject();
    WriteEnvelopeValue(std::span<const uint8_t>(whole).first(cut), json);
    json.EndObject();
    EXPECT_TRUE(json.Text().starts_with(R"({"value":null,"error":")")) << cut << " " << json.Text();
  }
}

// ---------------------------------------------------------------- raw reader

TEST(CollectorRawReaderTest, SizePrefixes) {
  struct Case {
    std::string_view hex;
    uint64_t size;
  };
  // A first byte up to 7f is the size itself. From fe down to f8 it is, read as a signed byte,
  // minus the number of size bytes that follow: fe announces two, fd three, f8 eight. So fd 00 9c
  // 40 is 0x009c40, which is 40000.
  const Case cases[] = {
      {"00", 0},
      {"05", 5},
      {"7f", 127},
      {"fe 00 80", 128},
      {"fe 7f ff", 32767},
      {"fd 00 80 00", 32768},
      {"fd 00 9c 40", 40000},
      {"fc 01 00 00 00", 16777216},
      {"f8 00 00 00 01 00 00 00 00", 4294967296},
  };
  for (const auto& c : cases) {
    Bytes bytes = FromHex(c.hex);
    RawReader reader(bytes);
    EXPECT_EQ(reader.SizePrefix(), c.size) << c.hex;
    // The size alone could be right while bytes are left unread; AtEnd shows that the whole prefix
    // was consumed, which the next read depends on.
    EXPECT_TRUE(reader.AtEnd()) << c.hex;
  }
}

// 80 and f7 lie outside both ranges of valid first bytes, and ff, which would announce a single
// size byte, is refused as well. In the truncation messages the bytes left are counted after the
// first one: fe 00 needs two and has one.
TEST(CollectorRawReaderTest, BadOrShortSizePrefixesThrow) {
  struct Case {
    std::string_view hex;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "truncated: need 1 bytes, 0 left"},
      {"80", "bad size prefix 0x80"},
      {"f7", "bad size prefix 0xf7"},
      {"ff", "bad size prefix 0xff"},
      {"fe 00", "truncated: need 2 bytes, 1 left"},
      {"f8 00 00 00", "truncated: need 8 bytes, 3 left"},
  };
  for (const auto& c : cases) {
    Bytes bytes = FromHex(c.hex);
    RawReader reader(bytes);
    // The message is compared too, which EXPECT_THROW cannot do. ADD_FAILURE covers the case that
    // nothing is thrown, since the test would otherwise pass silently.
    try {
      reader.SizePrefix();
      ADD_FAILURE() << "no error for " << c.hex;
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string_view(e.what()), c.error) << c.hex;
    }
  }
}

// The prefix promises five bytes and two follow. Element must throw here instead of handing out a
// shorter view that a caller would take for the complete element.
TEST(CollectorRawReaderTest, ElementLongerThanItsInputThrows) {
  Bytes bytes = FromHex("05 01 02");
  RawReader reader(bytes);
  EXPECT_THROW(reader.Element(), DecodeError);
}

// The top bit of the first byte decides the sign, whatever the length. That is why 128 takes the
// two bytes 00 80, while ff 80 is -128; fc 18 is 0xfc18, or 64536 - 65536 = -1000. Lengths of zero
// and of nine bytes have no int64 reading and throw.
TEST(CollectorRawReaderTest, SignExtendsOneToEightBytes) {
  struct Case {
    std::string_view hex;
    int64_t value;
  };
  const Case cases[] = {
      {"00", 0},
      {"7f", 127},
      {"ff", -1},
      {"00 80", 128},
      {"ff 80", -128},
      {"fc 18", -1000},
      {"01 8b cf e5 68 00", 1700000000000},
      {"7f ff ff ff ff ff ff ff", INT64_MAX},
      {"80 00 00 00 00 00 00 00", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(SignExtend(FromHex(c.hex)), c.value) << c.hex;
  EXPECT_THROW(SignExtend(Bytes{}), DecodeError);
  EXPECT_THROW(SignExtend(Bytes(9, 0)), DecodeError);
}

TEST(CollectorRawReaderTest, PackReaderChecksCountAndLeftovers) {
  // Read as count 2, then an element of size 1 with the content 05, then an element of size 0.
  Bytes good = FromHex("02 01 05 00");  // a Byte 5 and an absent element
  PackReader pack{RawReader(good)};
  ASSERT_EQ(pack.Count(), 2u);
  EXPECT_EQ(pack.Next().Rest()[0], 5);
  EXPECT_TRUE(pack.Next().AtEnd());
  EXPECT_NO_THROW(pack.Finish());
  // Finish has accepted the pack, but asking for a third element of two still throws.
  EXPECT_THROW(pack.Next(), DecodeError);

  // The count reads as 0x7fffff, or 8388607 elements, with one byte of input left. An element
  // takes at least its size byte, so the constructor can refuse this before a caller loops over
  // the count or reserves memory for it.
  Bytes huge_count = FromHex("fd 7f ff ff 00");
  EXPECT_THROW(PackReader{RawReader(huge_count)}, DecodeError);

  // Count 1, one empty element, then a byte 99 that belongs to nothing. Next succeeds, so the
  // surplus shows up in Finish; a reader that skips Finish would miss it.
  Bytes leftover = FromHex("01 00 99");
  PackReader short_pack{RawReader(leftover)};
  short_pack.Next();
  EXPECT_THROW(short_pack.Finish(), DecodeError);
}

// ---------------------------------------------------------------- typed records

Bytes TextRecord(uint8_t kind, int32_t hash, std::string_view text) {
  // Writes the kind 302, the text's own kind, its hash and then a length whose width depends on
  // that kind: four bytes for 2, one for 9, two for the others. For example (9, -1, "bob") becomes
  // 01 2e 09 ff ff ff ff 03 62 6f 62. The casts drop high bits, so a kind 9 text must stay below
  // 256 bytes and a two-byte one below 65536, or length and text disagree.
  wire::ByteBuffer b;
  b.AppendU16(302);
  b.AppendU8(kind);
  b.AppendU32(static_cast<uint32_t>(hash));
  if (kind == 2) {
    b.AppendU32(static_cast<uint32_t>(text.size()));
  } else if (kind == 9) {
    b.AppendU8(static_cast<uint8_t>(text.size()));
  } else {
    b.AppendU16(static_cast<uint16_t>(text.size()));
  }
  b.Append(text);
  return b.Bytes();
}

// The third byte picks the width of the length field. Kind 63 (99), which has no width of its own,
// is read with two length bytes like kind 5. The hash is signed: 35 24 41 c2 is 891568578, but 97
// 48 41 bd has its top bit set and prints as -1756872259.
TEST(CollectorRecordTest, TextRecordsByLengthFieldOfTheirKind) {
  struct Case {
    std::string_view hex;
    std::string_view json;
  };
  const Case cases[] = {
      {"01 2e 02 35 24 41 c2 00 00 00 03 61 62 63",
       R"({"record":"text","type":2,"hash":891568578,"text":"abc"})"},
      {"01 2e 09 97 48 41 bd 01 61", R"({"record":"text","type":9,"hash":-1756872259,"text":"a"})"},
      {"01 2e 05 00 00 00 00 00 02 68 69", R"({"record":"text","type":5,"hash":0,"text":"hi"})"},
      {"01 2e 05 00 00 00 00 00 00", R"({"record":"text","type":5,"hash":0,"text":""})"},
      {"01 2e 02 00 00 00 00 00 00 00 00", R"({"record":"text","type":2,"hash":0,"text":""})"},
      {"01 2e 63 00 00 00 01 00 01 ff", R"({"record":"text","type":99,"hash":1,"text":"\u00ff"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypedRecordJson(FromHex(c.hex)), c.json) << c.hex;
}

// In the first case the four bytes 03 61 62 63 are taken for the length, 0x03616263 = 56713827,
// and nothing is left for the text. "kind" is printed once both of its bytes could be read, so the
// input of one byte has no such key.
TEST(CollectorRecordTest, MalformedTextRecordsAreShownAsHex) {
  struct Case {
    std::string_view hex;
    std::string_view json;
  };
  const Case cases[] = {
      // a kind 2 length is 4 bytes: read as 1-byte it would leave bytes over
      {"01 2e 02 00 00 00 00 03 61 62 63",
       R"({"record":"unknown","kind":302,"error":"truncated: need 56713827 bytes, 0 left","hex":"012e020000000003616263"})"},
      {"01 2e 09 00 00 00 00 02 61 62 63",
       R"({"record":"unknown","kind":302,"error":"1 trailing bytes after text","hex":"012e090000000002616263"})"},
      {"01", R"({"record":"unknown","error":"no record kind","hex":"01"})"},
      {"00 63 00",
       R"({"record":"unknown","kind":99,"error":"unknown record kind","hex":"006300"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypedRecordJson(FromHex(c.hex)), c.json) << c.hex;
}

// Pairs of a two-byte metric number and a typed value follow the count, and the numbers become the
// keys of "metrics". The connection record instead carries typed values in a fixed order: 03 is an
// Int and 07 an Int24, so 07 ff ff ff is -1.
TEST(CollectorRecordTest, RealTimeMetricAndDbConnection) {
  wire::ByteBuffer metric;
  metric.AppendU16(103);
  metric.AppendU64(1700000000000);
  metric.AppendU8(1);
  metric.AppendU32(65543);
  metric.AppendU16(2);
  metric.AppendU16(401);
  wire::Float::WriteTyped(1.5f, metric);
  metric.AppendU16(601);
  wire::Float::WriteTyped(0.25f, metric);
  EXPECT_EQ(TypedRecordJson(metric.Bytes()),
            R"({"record":"realtime_metric","now":1700000000000,"flag":1,"oid":65543,"count":2,)"
            R"("metrics":{"401":{"Float":1.5},"601":{"Float":0.25}}})");

  EXPECT_EQ(TypedRecordJson(FromHex("00 ce 03 00 00 00 07 07 00 00 0a 07 ff ff ff")),
            R"({"record":"db_connection","instance_id":7,"total":10,"active":-1})");
  // The same kind of record with an Int16 where instance_id has to be an Int. The value 7 would
  // fit, but the type code must match exactly, and the error names the field and both codes.
  EXPECT_EQ(
      TypedRecordJson(FromHex("00 ce 02 00 07 07 00 00 0a 07 00 00 01")),
      R"({"record":"unknown","kind":206,"error":"instance_id: type code 0x02, expected 0x03",)"
      R"("hex":"00ce0200070700000a07000001"})");
}

// The count says two and one pair follows. Metric 401 was read in full, yet it is not printed: a
// partial record would look complete, so the output falls back to the hex of the whole input. The
// index in the message counts from 0, hence "metric 1" for the second pair.
TEST(CollectorRecordTest, MetricWithFewerEntriesThanItsCountIsShownAsHex) {
  Bytes bytes = FromHex("00 67 00 00 00 00 00 00 00 01 01 00 01 00 00 00 02 01 91 05 3f c0 00 00");
  EXPECT_EQ(TypedRecordJson(bytes),
            R"({"record":"unknown","kind":103,"error":"metric 1: truncated: need 2 bytes, 0 left",)"
            R"("hex":"00670000000000000001010001000000020191053fc00000"})");
}

// ---------------------------------------------------------------- raw records

// Raw-form writers for building records by hand.
void Num(int64_t v, wire::ByteBuffer& b) { wire::Number::WriteRawOf(v, b); }
void Str(std::string_view v, wire::ByteBuffer& b) { wire::String::WriteRawOf(v, b); }
// A size of 0 with no content. For entries such as incoming_remote_call the printer shows it as
// null.
void Absent(wire::ByteBuffer& b) { b.AppendU8(0); }

// Writes a nested pack: a size prefix, the count, then what `elements` writes. The prefix covers
// the count byte too, as in the generation entries further down, where 10 (16 bytes) spans a
// count, a 12-letter name with its size, and a number with its size. `count` is not compared with
// what `elements` really writes, so change both together.
template <typename F>
void PackOf(size_t count, wire::ByteBuffer& b, F&& elements) {
  wire::SizePrefixScope scope(b);
  wire::WriteSizeByte(count, b);
  elements();
  // Has to come after the elements, since the length of the pack is not known earlier.
  scope.Finish();
}

// Writes one service of 20 elements in the order of the keys in kActiveServiceJson. The five
// numbers derived from `base` differ from one another, so that two swapped fields would show up in
// the comparison.
void ActiveService(int64_t base, wire::ByteBuffer& b) {
  PackOf(20, b, [&] {
    wire::Int::WriteRawOf(-5, b);    // service_hash
    Num(base + 1, b);                // elapsed
    wire::Int64::WriteRawOf(-1, b);  // txid: all 64 bits set
    Num(base + 2, b);                // wmonid
    Num(base + 3, b);                // thread_id
    wire::Nullable::WritePresent(
        b, [](wire::ByteBuffer& o) { wire::Ipv4::WriteContent("10.0.0.1", o); });
    Absent(b);
    Num(base + 4, b);  // elapsed_cpu
    Str("", b);
    Str("", b);
    wire::Byte::WriteRawOf(2, b);  // running_mode
    Num(-7, b);                    // running_hash
    Num(base + 5, b);              // running_time
    Num(0, b);
    Str("", b);
    Absent(b);
    Num(3, b);              // sql_count
    Num(4, b);              // fetch_count
    Num(200, b);            // status_code
    Num(1700000000000, b);  // start_time
  });
}

// The expected text for ActiveService(10): elapsed is 10 + 1 = 11 and running_time 10 + 5 = 15, so
// another base needs another text. The txid written as -1 appears as 18446744073709551615 because
// the printer treats it as unsigned, unlike service_hash, which stays -5.
constexpr std::string_view kActiveServiceJson =
    R"({"service_hash":-5,"elapsed":11,"txid":18446744073709551615,"wmonid":12,"thread_id":13,)"
    R"("client_address":"10.0.0.1","incoming_remote_call":null,"elapsed_cpu":14,)"
    R"("running_data_source_name":"","running_connection_name":"","running_mode":2,)"
    R"("running_hash":-7,"running_time":15,"running_dorvak_oracle_sequence":0,)"
    R"("running_dorvak_oracle_inst_name":"","outgoing_remote_call":null,"sql_count":3,)"
    R"("fetch_count":4,"status_code":200,"start_time":1700000000000})";

// The outermost pack has no size prefix of its own: after the four bytes of the kind comes the
// count directly, and the record ends where its bytes end. The services inside are written with
// PackOf and do have one.
Bytes ActiveServicesRecord(int count) {
  wire::ByteBuffer b;
  b.AppendU32(5);
  wire::WriteSizeByte(static_cast<uint64_t>(count), b);
  for (int i = 0; i < count; ++i) ActiveService(10, b);
  return b.Bytes();
}

// Builds a record of 22 elements. The address is a parameter so that a test can pass text that is
// no IPv4 address. The writes below must add up to 22, where the loop counts for nine and an
// absent entry for one.
Bytes TransactionRecord(std::string_view client_address) {
  wire::ByteBuffer b;
  b.AppendU32(6);
  wire::WriteSizeByte(22, b);
  wire::Byte::WriteRawOf(5, b);
  // From end_time to fetch_time in the order of the printed keys: 250 is elapsed, 120 elapsed_cpu,
  // 3 sql_count and so on.
  for (int64_t v : {1700000000000LL, 250LL, 120LL, 3LL, 40LL, 1LL, 90LL, 2LL, 5LL}) Num(v, b);
  wire::Int64::WriteRawOf(42, b);
  wire::Nullable::WritePresent(
      b, [&](wire::ByteBuffer& o) { wire::Ipv4::WriteContent(client_address, o); });
  wire::Number::WriteRawOf(-9, b);  // wmonid (BigNumber)
  Num(77, b);                       // user_hash
  wire::Nullable::WritePresent(b,
                               [](wire::ByteBuffer& o) { wire::String::WriteContent("g-1", o); });
  Num(-88, b);                      // browser_info_hash
  wire::Int16::WriteRawOf(500, b);  // error_code
  Absent(b);
  wire::Int::WriteRawOf(-123456, b);  // service_hash
  Absent(b);
  Num(0, b);
  Num(0, b);
  return b.Bytes();
}

// Builds a profile of three elements: txid, service hash and a pack of entries. An entry is again
// a pack of three: a type byte, a pack with its index and the index of its parent, and a pack of
// data whose layout depends on the type. The two entries form a small tree: the method has index 0
// and parent -1, and the SQL execution has index 1 and parent 0.
Bytes ProfileRecord() {
  wire::ByteBuffer b;
  b.AppendU32(7);
  wire::WriteSizeByte(3, b);
  wire::Int64::WriteRawOf(42, b);
  wire::Int::WriteRawOf(-3, b);
  PackOf(2, b, [&] {
    // a method entry
    PackOf(3, b, [&] {
      wire::Byte::WriteRawOf(16, b);
      PackOf(2, b, [&] {
        Num(0, b);
        Num(-1, b);
      });
      PackOf(7, b, [&] {
        // start_time, start_cpu, elapsed_time, elapsed_cpu, name_hash, error_hash, and a last one
        // printed as entry7 after its position.
        for (int64_t v : {100, 5, 30, 2, 777, 0, 0}) Num(v, b);
      });
    });
    // an SQL execution with one inline and one bound parameter
    PackOf(3, b, [&] {
      wire::Byte::WriteRawOf(48, b);
      PackOf(2, b, [&] {
        Num(1, b);
        Num(0, b);
      });
      // Twelve elements: the four times, the remote call, method, query_hash, two entries printed
      // by position, the two parameter packs and error_hash. The remote call and each parameter
      // pack count as one element, whatever they hold.
      PackOf(12, b, [&] {
        for (int64_t v : {110, 6, 10, 1}) Num(v, b);
        // The lambda writes the count itself and not through PackOf, as it supplies just the
        // content of the present element. The address inside follows the same pattern with a count
        // of 2. Six elements here are the call type, the address and the four zeros of the loop.
        wire::Nullable::WritePresent(b, [&](wire::ByteBuffer& o) {
          wire::WriteSizeByte(6, o);
          wire::Byte::WriteRawOf(24, o);
          wire::Nullable::WritePresent(o, [](wire::ByteBuffer& a) {
            wire::WriteSizeByte(2, a);
            Str("db", a);
            Num(3306, a);
          });
          for (int i = 0; i < 4; ++i) Num(0, o);
        });
        wire::Byte::WriteRawOf(1, b);
        // Must stay equal to the hash 35 24 41 c2 in the text records of the SQL statement test,
        // which looks this query up by it.
        wire::Int::WriteRawOf(891568578, b);
        Num(-1, b);
        Str("", b);
        // A pack holding one parameter, which is itself a pack. The outer level is needed even for
        // a single parameter, because the printer shows an array.
        PackOf(1, b, [&] {
          PackOf(2, b, [&] {
            Str("7", b);
            Num(-1, b);
          });
        });
        PackOf(1, b, [&] {
          PackOf(5, b, [&] {
            Str("?", b);
            Str("x", b);
            wire::Byte::WriteRawOf(1, b);
            Num(20, b);
            Num(21, b);
          });
        });
        Num(0, b);
      });
    });
  });
  return b.Bytes();
}

TEST(CollectorRecordTest, RawRecordsDecodeByTheirLayouts) {
  // Seen SQL texts are kept between calls and therefore between tests. The text record test prints
  // a kind 2 record with the very hash of the profile below; without this reset an added "sql" key
  // could break the comparison, depending on the order in which tests run.
  ForgetSqlTexts();
  struct Case {
    std::string name;
    Bytes bytes;
    std::string json;
  };
  // The gc number fills the rest of the record without a size, so 01 2c is 300 and ff is -1. The
  // cpu floats do carry sizes: 04, then 3e 80 00 00 for 0.25. In the transaction and the profile,
  // elements without a name in the layout print as "entry" and their position counted from 1,
  // which keeps them visible. The empty variants make sure that a count of 0 yields an empty array
  // or object and not null.
  const Case cases[] = {
      {"gc time", FromHex("00 00 00 11 01 2c"), R"({"record":"gc_time","time":300})"},
      {"gc time negative", FromHex("00 00 00 11 ff"), R"({"record":"gc_time","time":-1})"},
      {"gc count", FromHex("00 00 00 12 00 80"), R"({"record":"gc_count","count":128})"},
      {"gc generations empty", FromHex("00 00 00 13 00"),
       R"({"record":"gc_generation_time","generations":{}})"},
      {"gc generations",
       FromHex("00 00 00 13 02 10 02 0c 47 65 6e 65 72 61 74 69 6f 6e 20 30 01 05"
               "   10 02 0c 47 65 6e 65 72 61 74 69 6f 6e 20 31 01 ff"),
       R"({"record":"gc_generation_time","generations":{"Generation 0":5,"Generation 1":-1}})"},
      {"cpu time",
       FromHex("00 00 00 0c 04 04 3e 80 00 00 04 00 00 00 00 04 3f 00 00 00 04 3f 80 00 00"),
       R"({"record":"cpu_time","iowait":0.25,"nice":0,"user":0.5,"system":1})"},
      {"active services empty", ActiveServicesRecord(0),
       R"({"record":"active_services","services":[]})"},
      {"active services", ActiveServicesRecord(2),
       std::string(R"({"record":"active_services","services":[)") +
           std::string(kActiveServiceJson) + "," + std::string(kActiveServiceJson) + "]}"},
      {"transaction", TransactionRecord("192.168.1.20"),
       R"({"record":"transaction","entry1":5,"end_time":1700000000000,"elapsed":250,)"
       R"("elapsed_cpu":120,"sql_count":3,"sql_time":40,"external_call_count":1,)"
       R"("external_call_time":90,"fetch_count":2,"fetch_time":5,"txid":42,)"
       R"("client_address":"192.168.1.20","wmonid":-9,"user_hash":77,"guid":"g-1",)"
       R"("browser_info_hash":-88,"error_code":500,"entry18":null,"service_hash":-123456,)"
       R"("entry20":null,"entry21":0,"entry22":0})"},
      {"profile empty", FromHex("00 00 00 07 03 08 00 00 00 00 00 00 00 2a 04 ff ff ff fd 01 00"),
       R"({"record":"profile","txid":42,"service_hash":-3,"entries":[]})"},
      {"profile", ProfileRecord(),
       R"({"record":"profile","txid":42,"service_hash":-3,"entries":[)"
       R"({"type":16,"name":"method","index":0,"parent_index":-1,"data":{"start_time":100,)"
       R"("start_cpu":5,"elapsed_time":30,"elapsed_cpu":2,"name_hash":777,"error_hash":0,"entry7":0}},)"
       R"({"type":48,"name":"sql_execute","index":1,"parent_index":0,"data":{"start_time":110,)"
       R"("start_cpu":6,"elapsed_time":10,"elapsed_cpu":1,"remote_call":{"call_type":24,)"
       R"("address":{"host":"db","port":3306},"request_hash":0,"received_sid":0,"receive_oid":0,)"
       R"("description_hash":0},"method":1,"query_hash":891568578,"entry8":-1,"entry9":"",)"
       R"("inline_params":[{"value":"7","entry2":-1}],"bound_params":[{"key":"?","value":"x",)"
       R"("param_type":1,"start_index":20,"end_index":21}],"error_hash":0}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RawRecordJson(c.bytes), c.json) << c.name;
}

// Once the SQL text record of a hash has been seen, SQL entries referring to
// it show the statement; texts of other kinds are not taken for SQL.
TEST(CollectorRecordTest, SqlEntriesShowTheirStatementOnceItsTextWasSeen) {
  // Starts from an empty store, so that `without` really is the output for an unknown statement.
  ForgetSqlTexts();
  const std::string without = RawRecordJson(ProfileRecord());
  EXPECT_EQ(without.find(R"("sql":)"), std::string::npos) << without;

  // Text records of hash 891568578 (the profile's query_hash): kind 1, then
  // kind 2.
  TypedRecordJson(FromHex("01 2e 01 35 24 41 c2 00 03 61 62 63"));
  // Kind 1 has the same hash and text as the SQL record after it. If the store ignored the kind, a
  // method name would be shown here as the statement.
  EXPECT_EQ(RawRecordJson(ProfileRecord()), without) << "a method name is no SQL text";
  TypedRecordJson(FromHex("01 2e 02 35 24 41 c2 00 00 00 03 61 62 63"));
  const std::string with = RawRecordJson(ProfileRecord());
  // The statement is added beside "data", at the end of the entry, and not among the decoded
  // fields. The search text includes the closing brackets to pin down that place.
  EXPECT_NE(with.find(R"("error_hash":0},"sql":"abc"}]})"), std::string::npos) << with;
  // Leaves nothing behind for tests that run later in the same process.
  ForgetSqlTexts();
}

// "localhost" is not in dotted IPv4 form, so the address element is present but has no content.
// The printer must show an empty text for it and still read the elements after it correctly.
TEST(CollectorRecordTest, AnAddressThatWroteNothingIsAnEmptyText) {
  std::string json = RawRecordJson(TransactionRecord("localhost"));
  EXPECT_NE(json.find(R"("client_address":"")"), std::string::npos) << json;
}

TEST(CollectorRecordTest, MalformedRawRecordsNameTheFailingElement) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string json;
  };
  // Index 7 of this record is the size byte of service_hash: four bytes of kind, one for the
  // number of services, then the size prefix and the count of the first service, one byte each.
  // This holds while a service stays below 128 bytes, since a longer one would need a wider
  // prefix.
  Bytes bad_service = ActiveServicesRecord(1);
  // service_hash is a raw Int (04 + 4 bytes): make its size prefix 03
  bad_service[4 + 1 + 2] = 0x03;
  // An error leads with the path to the element that failed, as far as there is one: "nice" is the
  // second float, whose size byte says 2. A wrong number of elements is reported for the pack as a
  // whole, before its contents are looked at. Kind 17 without a number fails on its empty rest, as
  // SignExtend does for zero bytes.
  const Case cases[] = {
      {"no kind", FromHex("00 00 05"),
       R"({"record":"unknown","error":"no record kind","hex":"000005"})"},
      {"unknown kind", FromHex("00 00 00 63 01"),
       R"({"record":"unknown","kind":99,"error":"unknown record kind","hex":"0000006301"})"},
      {"gc time without number", FromHex("00 00 00 11"),
       R"j({"record":"unknown","kind":17,"error":"number of 0 bytes (1 to 8 expected)","hex":"00000011"})j"},
      {"cpu with three floats",
       FromHex("00 00 00 0c 03 04 3e 80 00 00 04 00 00 00 00 04 3f 00 00 00"),
       R"({"record":"unknown","kind":12,"error":"pack of 3 elements, expected 4",)"
       R"("hex":"0000000c03043e8000000400000000043f000000"})"},
      {"cpu with a short float",
       FromHex("00 00 00 0c 04 04 3e 80 00 00 02 00 00 04 3f 00 00 00 04 3f 80 00 00"),
       R"({"record":"unknown","kind":12,"error":"nice: 2 bytes, expected 4",)"
       R"("hex":"0000000c04043e800000020000043f000000043f800000"})"},
      {"gc generations with a bad prefix", FromHex("00 00 00 13 01 80"),
       R"({"record":"unknown","kind":19,"error":"generations[0]: bad size prefix 0x80","hex":"000000130180"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RawRecordJson(c.bytes), c.json) << c.name;
  // Compared by its beginning only, which leaves out the long hex. The path has two steps here,
  // the index of the service and the field within it.
  std::string json = RawRecordJson(bad_service);
  EXPECT_TRUE(json.starts_with(
      R"({"record":"unknown","kind":5,"error":"services[0]: service_hash: 3 bytes, expected 4")"))
      << json;
}

TEST(CollectorRecordTest, EveryTruncationOrExtensionOfARecordFallsBackToHex) {
  // The flag tells which of the two printers takes the record. A record added here must not stay
  // valid when shortened. A gc_time would not do: 00 00 00 11 01 2c without its last byte is a
  // well-formed time of 1.
  std::vector<std::pair<bool, Bytes>> records = {
      {false, ActiveServicesRecord(2)},
      {false, TransactionRecord("10.0.0.1")},
      {false, ProfileRecord()},
      {false, FromHex("00 00 00 13 02 10 02 0c 47 65 6e 65 72 61 74 69 6f 6e 20 30 01 05"
                      "   10 02 0c 47 65 6e 65 72 61 74 69 6f 6e 20 31 01 ff")},
      {false,
       FromHex("00 00 00 0c 04 04 3e 80 00 00 04 00 00 00 00 04 3f 00 00 00 04 3f 80 00 00")},
      {true, TextRecord(2, 5, "select 1")},
      {true, TextRecord(9, 5, "user")},
      {true, TextRecord(4, 5, "service")},
      {true, FromHex("00 ce 03 00 00 00 07 07 00 00 0a 07 00 00 01")},
      {true, FromHex("00 67 00 00 00 00 00 00 00 01 01 00 01 00 00 00 01 01 91 05 3f c0 00 00")},
  };
  for (const auto& [typed, whole] : records) {
    auto print = [&](const Bytes& bytes) {
      return typed ? TypedRecordJson(bytes) : RawRecordJson(bytes);
    };
    // The complete record has to decode first. If it were already refused, the checks on its cuts
    // would pass without proving anything.
    ASSERT_FALSE(print(whole).starts_with(R"({"record":"unknown")")) << print(whole);
    // Cuts after the kind: a record that happens to stay well formed when cut
    // would hide lost data, so every one of them must be refused.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      // The shortest parts end inside the kind or are empty, and they have to be refused as well.
      Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
      std::string json = print(part);
      EXPECT_TRUE(json.starts_with(R"({"record":"unknown")")) << cut << " " << json;
      // The hex must be exactly the bytes handed in, so that a refused record can still be
      // recovered from the output.
      EXPECT_NE(json.find(R"("hex":")" + HexOf(part) + "\""), std::string::npos) << json;
    }
    // One surplus zero byte is enough to refuse the record, even though it could pass for an
    // absent element.
    Bytes longer = whole;
    longer.push_back(0);
    EXPECT_TRUE(print(longer).starts_with(R"({"record":"unknown")")) << print(longer);
  }
}

// ---------------------------------------------------------------- frames

TEST(CollectorFramesTest, RequestAndResponseFramesMatchTheLinkLayout) {
  // The length 0x16 = 22 counts what follows it: flag 1, stream 4, kind 1, request id 4, timeout
  // 4, category 2, method 1 and the value 5. The timeout 0fa0 is 4000 and the category 02d2 is
  // 722.
  EXPECT_EQ(HexOf(BuildRequestFrame(1, 1, 722, 1, FromHex("03 00 00 00 05"))),
            "00000016000000000100000000010000"
            "0fa002d20103000000"
            "05");
  // A response has a status byte in place of timeout, category and method: 1 + 4 + 1 + 4 + 1 and a
  // value of 3 bytes give 0x0e = 14.
  EXPECT_EQ(HexOf(BuildResponseFrame(4, 9, 1, FromHex("2c 00 00"))),
            "0000000e0000000004010000000901"
            "2c0000");
  // The bare frame adds just the length, a zero flag and the stream id, so an empty body still has
  // length 5.
  EXPECT_EQ(HexOf(BuildFrame(7, FromHex("aa bb cc"))), "000000080000000007aabbcc");
  EXPECT_EQ(HexOf(BuildFrame(7, {})), "000000050000000007");
}

TEST(CollectorFramesTest, SessionAnswerIsAMapOfTheConfiguredEntries) {
  // A default answer is a map with the single entry "result", a SmallString "OK". Reason and
  // instance id are left out when not set, instead of being sent as empty values.
  EXPECT_EQ(HexOf(EncodeSessionAnswer({})),
            "32000000010672657375"
            "6c74"
            "1200024f4b");
  // With both optional parts set, the entries keep the order result, reason, id, and the id goes
  // out as an Int16. The bytes are decoded by the value printer, so this also checks that writer
  // and printer agree.
  SessionAnswer refused{"FAIL", "no licence", 42};
  Bytes bytes = EncodeSessionAnswer(refused);
  JsonWriter json;
  json.BeginObject();
  WriteEnvelopeValue(bytes, json);
  json.EndObject();
  EXPECT_EQ(
      json.Text(),
      R"({"value":{"Map":{"result":{"SmallString":"FAIL"},"reason":{"SmallString":"no licence"},)"
      R"("assignedInstanceId":{"Int16":42}}}})");
}

TEST(CollectorFramesTest, DescribeFrameShowsEnvelopesAndRecords) {
  struct Case {
    std::string name;
    Bytes body;  // after the flag byte
    std::string json;
  };
  // Drops the first five bytes, the length and the flag, because DescribeFrame expects a body that
  // begins with the stream id.
  auto request = [](uint16_t category, uint8_t method, const Bytes& value) {
    Bytes frame = BuildRequestFrame(3, 3, category, method, value);
    return Bytes(frame.begin() + 5, frame.end());
  };
  // Category 722 chooses the reader by its method: 1 means a typed record, 2 a raw one, and method
  // 3 falls back to a plain typed value. A kind byte of 1 marks a response; the 7 is handled as a
  // request, with "kind_byte" added so that the odd value stays visible. The hex of a short
  // envelope starts after the stream id, which is printed separately, while a body without a
  // complete stream id is shown whole.
  const Case cases[] = {
      {"session request", request(1, 1, FromHex("32 00 00 00 01 03 73 69 64 02 00 01")),
       R"({"time":"T","conn":1,"stream":3,"kind":"request","request_id":3,"timeout":4000,)"
       R"("category":1,"method":1,"value":{"Map":{"sid":{"Int16":1}}}})"},
      {"text record", request(722, 1, TextRecord(9, -1, "bob")),
       R"({"time":"T","conn":1,"stream":3,"kind":"request","request_id":3,"timeout":4000,)"
       R"("category":722,"method":1,"value":{"record":"text","type":9,"hash":-1,"text":"bob"}})"},
      {"raw record", request(722, 2, FromHex("00 00 00 12 05")),
       R"({"time":"T","conn":1,"stream":3,"kind":"request","request_id":3,"timeout":4000,)"
       R"("category":722,"method":2,"value":{"record":"gc_count","count":5}})"},
      {"other method of 722 is a typed value", request(722, 3, FromHex("01 05")),
       R"({"time":"T","conn":1,"stream":3,"kind":"request","request_id":3,"timeout":4000,)"
       R"("category":722,"method":3,"value":{"Byte":5}})"},
      {"response", FromHex("00 00 00 05 01 00 00 00 09 01 32 00 00 00 00"),
       R"({"time":"T","conn":1,"stream":5,"kind":"response","request_id":9,"status":1,"value":{"Map":{}}})"},
      {"response without value", FromHex("00 00 00 05 01 00 00 00 09 02"),
       R"({"time":"T","conn":1,"stream":5,"kind":"response","request_id":9,"status":2,"value":null})"},
      {"other kind byte is a request", FromHex("00 00 00 05 07 00 00 00 01 00 00 0f a0 00 09 09"),
       R"({"time":"T","conn":1,"stream":5,"kind":"request","kind_byte":7,"request_id":1,)"
       R"("timeout":4000,"category":9,"method":9,"value":null})"},
      {"short envelope", FromHex("00 00 00 05 00 00 00"),
       R"({"time":"T","conn":1,"stream":5,"kind":"malformed","error":"envelope too short","hex":"000000"})"},
      {"no stream id", FromHex("00 00 01"),
       R"({"time":"T","conn":1,"kind":"malformed","error":"frame without stream id","hex":"000001"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeFrame("T", 1, c.body), c.json) << c.name;
}

// A request header takes 1 + 4 + 4 + 2 + 1 = 12 bytes, and the first input has 11. A response
// header takes 1 + 4 + 1 = 6, so five bytes are refused, while six are enough and leave an empty
// value.
TEST(CollectorFramesTest, ParseEnvelopeRefusesShortHeaders) {
  EXPECT_FALSE(ParseEnvelope(FromHex("00 00 00 00 01 00 00 0f a0 00 01")).has_value());
  EXPECT_FALSE(ParseEnvelope(FromHex("01 00 00 00 01")).has_value());
  auto response = ParseEnvelope(FromHex("01 00 00 00 01 04"));
  // Stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->is_response);
  EXPECT_EQ(response->status, 4);
  EXPECT_TRUE(response->value.empty());
}

// ---------------------------------------------------------------- options

std::optional<std::string> Parse(std::vector<const char*> args, Options& options) {
  // ParseOptions gets its arguments as main would, with the program name at index 0. The result is
  // the error text, or nullopt on success.
  args.insert(args.begin(), "halvoren-collector");
  return ParseOptions(static_cast<int>(args.size()), args.data(), options);
}

TEST(CollectorOptionsTest, ParsesEachOption) {
  Options o;
  ASSERT_EQ(Parse({"--port", "9000", "--host=0.0.0.0", "--port-file", "/tmp/p", "--assign-id", "-3",
                   "--once", "--close-after-session", "--bad-preface", "--session-status=2",
                   "--session-value", "0102"},
                  o),
            std::nullopt);
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.host, "0.0.0.0");
  EXPECT_EQ(o.port_file, "/tmp/p");
  EXPECT_EQ(o.answer.assigned_instance_id, std::optional<int16_t>(-3));
  EXPECT_TRUE(o.once);
  EXPECT_TRUE(o.close_after_session);
  EXPECT_EQ(o.preface, PrefaceMode::kBad);
  EXPECT_EQ(o.session_status, 2);
  EXPECT_EQ(o.session_value, std::optional<Bytes>(Bytes{1, 2}));
  EXPECT_EQ(o.answer.result, "OK");
  EXPECT_FALSE(o.answer.reason.has_value());
}

// --refuse sets the reason and also turns the result into FAIL, but it must not overwrite a result
// given explicitly. In the second case the answer therefore carries "OK" together with a reason.
TEST(CollectorOptionsTest, RefuseAnswersFailUnlessAResultIsGiven) {
  Options refused;
  ASSERT_EQ(Parse({"--refuse", "no licence"}, refused), std::nullopt);
  EXPECT_EQ(refused.answer.result, "FAIL");
  EXPECT_EQ(refused.answer.reason, std::optional<std::string>("no licence"));

  Options both;
  ASSERT_EQ(Parse({"--result", "OK", "--refuse", "why"}, both), std::nullopt);
  EXPECT_EQ(both.answer.result, "OK");
  EXPECT_EQ(both.answer.reason, std::optional<std::string>("why"));
}

// The message repeats the offending value or option. 70000 is a number but exceeds the largest
// port, 65535, and 40000 exceeds the largest int16, 32767; both must be refused and not cut down
// to fewer bits. --once is a plain switch, so a value after "=" is an error.
TEST(CollectorOptionsTest, BadArgumentsAreNamed) {
  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--port", "abc"}, "bad port: abc"},
      {{"--port", "70000"}, "bad port: 70000"},
      {{"--port"}, "--port needs an argument"},
      {{"--assign-id", "40000"}, "bad instance id: 40000"},
      {{"--session-value", "0g"}, "bad hex: 0g"},
      {{"--once=yes"}, "--once takes no argument"},
      {{"--bogus"}, "unknown option: --bogus"},
  };
  for (const auto& c : cases) {
    Options o;
    EXPECT_EQ(Parse(c.args, o), std::optional<std::string>(c.error)) << c.error;
  }
}

// ---------------------------------------------------------------- server

class CollectorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The collector's output lines go into `lines_` as copies, because a string_view need not stay
    // valid after the call.
    SetLineSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink holds a pointer to this fixture, so it has to be replaced before the fixture is
  // destroyed.
  void TearDown() override { SetLineSink({}); }

  // Looks for a part of a line, so that tests need not know the time stamp or the port number the
  // client happened to get.
  bool HasLine(std::string_view part) const {
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> lines_;
};

// Reads the four length bytes, high byte first, then as many bytes as they say. The length stays
// at the front of the result, so it can be compared directly with what BuildRequestFrame or
// BuildResponseFrame returns. A connection that closes early makes the co_await throw, which ends
// the calling coroutine.
asio::awaitable<Bytes> ReadFrame(asio::ip::tcp::socket& socket) {
  Bytes frame(4);
  co_await asio::async_read(socket, asio::buffer(frame), asio::use_awaitable);
  uint32_t length =
      uint32_t{frame[0]} << 24 | uint32_t{frame[1]} << 16 | uint32_t{frame[2]} << 8 | frame[3];
  frame.resize(4 + length);
  co_await asio::async_read(socket, asio::buffer(frame.data() + 4, length), asio::use_awaitable);
  co_return frame;
}

// Plays the gateway against a real collector on the loopback interface. Both run on one
// io_context, which makes progress only inside run_for, so the coroutine and the test body share
// their locals without a lock.
TEST_F(CollectorServerTest, AnswersTheSessionAndSendsCommandRequests) {
  asio::io_context io;
  Options options;
  options.answer.assigned_instance_id = 7;
  Collector collector(io, options);
  uint16_t port = collector.Listen();
  collector.Start(/*read_stdin=*/false);

  // Issued before a client has connected. The command must be reported as an error and not queued,
  // or it would arrive as an extra frame and upset the reads below.
  collector.HandleCommand("request 120 105");  // no gateway yet

  std::string preface;
  Bytes answer;
  Bytes request;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                      asio::use_awaitable);
        // The collector speaks first. The gateway has to send the same bytes back before it may
        // send frames.
        preface.resize(kPreface.size());
        co_await asio::async_read(socket, asio::buffer(preface), asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(preface), asio::use_awaitable);
        Bytes session = BuildRequestFrame(1, 1, 1, 1, FromHex("32 00 00 00 00"));
        co_await asio::async_write(socket, asio::buffer(session), asio::use_awaitable);
        // A frame of length 1 that consists of the flag 01 is logged as a keepalive and gets no
        // answer; the next two frames read are the session answer and the command's request. The
        // temporary vector lives until the co_await expression ends, so the buffer stays valid
        // during the write.
        co_await asio::async_write(socket, asio::buffer(FromHex("00 00 00 01 01")),
                                   asio::use_awaitable);
        answer = co_await ReadFrame(socket);
        // Comes after the session answer was read, so the connection is known to be ready for a
        // request.
        collector.HandleCommand("request 500 20 txid 42");
        request = co_await ReadFrame(socket);
        done = true;
      },
      asio::detached);
  // Gives up after at most about two seconds. An exception in the coroutine is dropped by
  // `detached`, so a failure inside it shows up as `done` still being false.
  for (int i = 0; i < 200 && !done; ++i) io.run_for(std::chrono::milliseconds(10));

  ASSERT_TRUE(done);
  EXPECT_EQ(preface, kPreface);
  EXPECT_EQ(answer, BuildResponseFrame(1, 1, 1, EncodeSessionAnswer({"OK", {}, 7})));
  // The collector's first request uses stream 2 and request id 2, apart from the gateway's 1. The
  // words "txid 42" of the command became a map with an Int64 entry.
  EXPECT_EQ(request,
            BuildRequestFrame(2, 2, 500, 20,
                              FromHex("32 00 00 00 01 04 74 78 69 64 04 00 00 00 00 00 00 00 2a")));
  EXPECT_TRUE(HasLine(R"("event":"error","message":"no connection for: request 120 105")"));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"connected","peer":"127.0.0.1:)"));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"preface","ok":true})"));
  EXPECT_TRUE(HasLine(R"("conn":1,"stream":1,"kind":"request","request_id":1,"timeout":4000,)"
                      R"("category":1,"method":1,"value":{"Map":{}}})"));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"session","request_id":1,"status":1,"answered":"OK",)"
                      R"("assigned_instance_id":7})"));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"keepalive"})"));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"sent","stream":2,"request_id":2,"category":500,)"
                      R"("method":20})"));
}

TEST_F(CollectorServerTest, WrongPrefaceEchoAndOversizedFramesCloseTheConnection) {
  asio::io_context io;
  Collector collector(io, Options{});
  uint16_t port = collector.Listen();
  collector.Start(/*read_stdin=*/false);

  // Counts the clients that saw an orderly end of the stream. Another error, such as a reset, does
  // not count and makes the test fail.
  int closed = 0;
  // Connects, reads the preface, sends `echo` and `after`, then waits for the collector to close.
  // The parameters are taken by value and live in the coroutine, but the captures are reached
  // through the lambda object, so `gateway` must stay alive while its coroutines run.
  auto gateway = [&](std::string echo, Bytes after) -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    std::string preface(kPreface.size(), '\0');
    co_await asio::async_read(socket, asio::buffer(preface), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(echo), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(after), asio::use_awaitable);
    char byte;
    // as_tuple returns the error as a value where use_awaitable alone would throw, and the end of
    // the stream is the expected outcome here.
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) ++closed;
  };
  asio::co_spawn(io, gateway("HALVOREN5PROTOCOL", {}), asio::detached);
  // Each client is run to its end before the next one starts. That fixes the connection numbers 1,
  // 2 and 3 that the log lines below rely on.
  for (int i = 0; i < 200 && closed < 1; ++i) io.run_for(std::chrono::milliseconds(10));
  // The length 01 00 00 01 is 16777217, one more than the limit. A single byte of payload is sent,
  // so the collector has to refuse the frame from its length, without waiting for the rest.
  asio::co_spawn(io, gateway(std::string(kPreface), FromHex("01 00 00 01 01")), asio::detached);
  for (int i = 0; i < 200 && closed < 2; ++i) io.run_for(std::chrono::milliseconds(10));
  // A length of 0 leaves no room even for the flag byte, so this is an error and not a keepalive.
  asio::co_spawn(io, gateway(std::string(kPreface), FromHex("00 00 00 00")), asio::detached);
  for (int i = 0; i < 200 && closed < 3; ++i) io.run_for(std::chrono::milliseconds(10));

  EXPECT_EQ(closed, 3);
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"preface","ok":false,"received":"HALVOREN5PROTOCOL"})"));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"disconnected","reason":"bad preface echo"})"));
  EXPECT_TRUE(HasLine(
      R"j("conn":2,"event":"error","message":"frame of 16777217 bytes refused (limit 16777216)"})j"));
  EXPECT_TRUE(HasLine(R"("conn":2,"event":"disconnected","reason":"frame too large"})"));
  EXPECT_TRUE(HasLine(R"("conn":3,"event":"error","message":"empty frame"})"));
}

}  // namespace
}  // namespace halvoren::collector
