// Layouts run by the three sinks: the bytes written equal the golden bytes
// and the raw (or typed) forms of the values the same layout builds; a
// layout that throws part-way leaves the buffer as it was.
#include "protocol/types/base/layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/types/base/value_sink.h"
#include "support/wire_values.h"

namespace halvoren::wire {
namespace {

using ::halvoren::testing::Hex;
using ::halvoren::testing::HexOf;

// What ValueSink builds of a layout: one raw value, or typed values.
enum class Form { kRaw, kTyped };

// Checks `layout` four ways: the bytes WriteLayout appends, the bytes
// WriteBoundedLayout appends (and that its bound leaves room for them and for
// the wide store of the last value), the raw form of the value ValueSink
// builds (or the typed forms of the typed values it builds), and the
// measured length.
template <typename Layout>
void ExpectBytes(const Layout& layout, const std::vector<uint8_t>& expected,
                 const std::string& name, Form form = Form::kRaw) {
  ByteBuffer written(Hex("AA"));  // something before: only appended to
  WriteLayout(written, layout);
  std::vector<uint8_t> with_lead = Hex("AA");
  with_lead.insert(with_lead.end(), expected.begin(), expected.end());
  EXPECT_EQ(HexOf(written), HexOf(with_lead)) << name;
  EXPECT_EQ(LayoutLength(layout), expected.size()) << name;

  ByteBuffer bounded(Hex("AA"));
  WriteBoundedLayout(bounded, layout);
  EXPECT_EQ(HexOf(bounded), HexOf(with_lead)) << name << " (bounded)";
  BoundSink bound;
  layout(bound);
  EXPECT_GE(bound.Bound(), expected.size() + sizeof(uint64_t)) << name;

  ValueSink values;
  layout(values);
  ByteBuffer built;
  if (form == Form::kRaw) {
    values.Take()->WriteRaw(built);
  } else {
    for (const TypePtr& value : values.TakeTyped()) value->Write(built);
  }
  EXPECT_EQ(HexOf(built), HexOf(expected)) << name << " (values)";
}

template <typename Layout>
void ExpectTypedBytes(const Layout& layout, const std::vector<uint8_t>& expected,
                      const std::string& name) {
  ExpectBytes(layout, expected, name, Form::kTyped);
}

std::vector<uint8_t> Repeat(std::string_view head, size_t count, uint8_t byte) {
  std::vector<uint8_t> out = Hex(head);
  out.insert(out.end(), count, byte);
  return out;
}

TEST(LayoutTest, ScalarKinds) {
  ExpectBytes([](auto& s) { s.Byte(5); }, Hex("01 05"), "byte");
  ExpectBytes([](auto& s) { s.Int16(-2); }, Hex("02 FF FE"), "int16");
  ExpectBytes([](auto& s) { s.Int(-2); }, Hex("04 FF FF FF FE"), "int");
  ExpectBytes([](auto& s) { s.Int64(1); }, Hex("08 00 00 00 00 00 00 00 01"), "int64");
  struct NumberCase {
    int64_t v;
    const char* raw;
  };
  const NumberCase numbers[] = {
      {0, "01 00"},
      {127, "01 7F"},
      {-127, "01 81"},
      {128, "02 00 80"},
      {-128, "02 FF 80"},
      {(int64_t{1} << 55) - 1, "07 7F FF FF FF FF FF FF"},
      {int64_t{1} << 55, "08 00 80 00 00 00 00 00 00"},
      {INT64_MAX, "08 7F FF FF FF FF FF FF FF"},
      {INT64_MIN, "08 80 00 00 00 00 00 00 00"},
  };
  for (const NumberCase& c : numbers) {
    ExpectBytes([&](auto& s) { s.Number(c.v); }, Hex(c.raw), std::to_string(c.v));
  }
}

TEST(LayoutTest, StringsTakeTheirSizePrefix) {
  struct Case {
    size_t size;
    const char* prefix;
  };
  const Case cases[] = {{0, "00"}, {127, "7F"}, {128, "FE 00 80"}, {40000, "FD 00 9C 40"}};
  for (const Case& c : cases) {
    const std::string text(c.size, 'x');
    ExpectBytes([&](auto& s) { s.String(text); }, Repeat(c.prefix, c.size, 'x'),
                "string " + std::to_string(c.size));
  }
  const std::string_view pieces[] = {"ab", "", "c"};
  ExpectBytes([&](auto& s) { s.StringJoined(pieces); }, Hex("03 61 62 63"), "joined");
}

TEST(LayoutTest, Containers) {
  ExpectBytes(
      [](auto& s) {
        s.Pack(2, [&] {
          s.Byte(5);
          s.Absent();
        });
      },
      Hex("04 02 01 05 00"), "pack with an absent element");
  ExpectBytes([](auto& s) { s.Pack(0, [] {}); }, Hex("01 00"), "empty pack");
  ExpectBytes([](auto& s) { s.Nullable([&] { s.StringContent("ab"); }); }, Hex("03 01 61 62"),
              "nullable string");
  ExpectBytes([](auto& s) { s.Nullable([&] { s.PackContent(0, [] {}); }); }, Hex("02 01 00"),
              "nullable pack");
  // Sizes of 128 and 32768 or more at every level: prefixes of 3 and 4 bytes.
  const std::string text(40000, 'y');
  std::vector<uint8_t> nested = Hex("FD 00 9C 4B 01 FD 00 9C 46 01 01 FD 00 9C 40");
  nested.insert(nested.end(), text.begin(), text.end());
  ExpectBytes(
      [&](auto& s) {
        s.Pack(1, [&] { s.Nullable([&] { s.PackContent(1, [&] { s.String(text); }); }); });
      },
      nested, "nested wide prefixes");
}

TEST(LayoutTest, TypedKinds) {
  const std::vector<std::string> no_texts;
  const std::vector<std::string> texts = {"a", "bc"};
  ExpectTypedBytes([](auto& s) { s.Null(); }, Hex("00"), "null");
  ExpectTypedBytes([](auto& s) { s.TypedByte(7); }, Hex("01 07"), "byte");
  ExpectTypedBytes([](auto& s) { s.TypedInt16(-2); }, Hex("02 FF FE"), "int16");
  ExpectTypedBytes([](auto& s) { s.TypedInt(-2); }, Hex("03 FF FF FF FE"), "int");
  ExpectTypedBytes([](auto& s) { s.TypedInt64(1); }, Hex("04 00 00 00 00 00 00 00 01"), "int64");
  ExpectTypedBytes([](auto& s) { s.TypedFloat(1.5f); }, Hex("05 3F C0 00 00"), "float");
  ExpectTypedBytes([](auto& s) { s.Int24(1000000); }, Hex("07 0F 42 40"), "int24");
  ExpectTypedBytes([](auto& s) { s.Int24(-1); }, Hex("07 FF FF FF"), "int24 -1");
  ExpectTypedBytes([](auto& s) { s.Int24(1 << 24); }, Hex("07 00 00 00"), "int24 drops bit 24");
  ExpectTypedBytes([](auto& s) { s.TinyString("hi"); }, Hex("11 02 68 69"), "tiny string");
  ExpectTypedBytes([](auto& s) { s.SmallString("hi"); }, Hex("12 00 02 68 69"), "small string");
  ExpectTypedBytes([](auto& s) { s.TypedString("hi"); }, Hex("13 00 00 00 02 68 69"), "string");
  ExpectTypedBytes([&](auto& s) { s.Strings(no_texts); }, Hex("2C 00 00"), "empty strings");
  ExpectTypedBytes([&](auto& s) { s.Strings(texts); }, Hex("2C 00 02 00 01 61 00 02 62 63"),
                   "strings");
  ExpectTypedBytes(
      [](auto& s) {
        s.List(2, [&] {
          s.TypedInt16(1);
          s.Null();
        });
      },
      Hex("31 00 00 00 02 02 00 01 00"), "list");
  ExpectTypedBytes(
      [](auto& s) {
        s.Map(1, [&] {
          s.Key("a");
          s.TypedByte(1);
        });
      },
      Hex("32 00 00 00 01 01 61 01 01"), "map");
  ExpectTypedBytes([](auto& s) { s.Map(0, [] {}); }, Hex("32 00 00 00 00"), "empty map");
  ExpectTypedBytes(
      [](auto& s) {
        s.Map(1, [&] {
          s.Key("l");
          s.List(1, [&] { s.Map(0, [] {}); });
        });
      },
      Hex("32 00 00 00 01 01 6C 31 00 00 00 01 32 00 00 00 00"), "nested");
}

// A text longer than its length field is cut to the field's maximum, so the
// length always matches the bytes after it; a Map key as a TinyString's text.
TEST(LayoutTest, TypedTextsAreCutToTheirLengthField) {
  const std::string long_text(70000, 'x');
  ExpectTypedBytes([&](auto& s) { s.TinyString(long_text); }, Repeat("11 FF", 255, 'x'), "tiny");
  ExpectTypedBytes([&](auto& s) { s.SmallString(long_text); }, Repeat("12 FF FF", 65535, 'x'),
                   "small");
  ExpectTypedBytes([&](auto& s) { s.Strings(std::vector<std::string>{long_text}); },
                   Repeat("2C 00 01 FF FF", 65535, 'x'), "strings");
  std::vector<uint8_t> keyed = Repeat("32 00 00 00 01 FF", 255, 'x');
  keyed.push_back(0x00);
  ExpectTypedBytes(
      [&](auto& s) {
        s.Map(1, [&] {
          s.Key(long_text);
          s.Null();
        });
      },
      keyed, "map key");
  std::vector<uint8_t> counted = Repeat("FF", 255, 'x');
  ByteBuffer out;
  WriteLayout(out, [&](auto& s) { s.Counted(long_text, 1); });
  EXPECT_EQ(HexOf(out), HexOf(counted));
}

TEST(LayoutTest, BareBytesAreWrittenAsTheyAre) {
  ByteBuffer out;
  WriteLayout(out, [](auto& s) {
    s.U32(7);
    s.U8(0xFE);
    s.SizePrefix(200);
    s.Bytes("hi");
  });
  EXPECT_EQ(HexOf(out), "00 00 00 07 FE FE 00 C8 68 69");
}

// WriteLayout runs a layout once; a layout that throws part-way (at the top
// or inside sized parts, before or after a prefix had to widen) leaves the
// buffer as it was.
TEST(LayoutTest, ALayoutRunsOnceAndAThrowLeavesTheBufferAsItWas) {
  struct Case {
    const char* name;
    size_t text_size;
    bool sized;
  };
  const Case cases[] = {
      {"at the top", 3, false},
      {"inside a Pack", 3, true},
      {"after a prefix widened", 200, true},
      {"after the room grew", 5000, true},
  };
  for (const Case& c : cases) {
    int runs = 0;
    const std::string text(c.text_size, 'b');
    auto failing = [&](auto& s) {
      ++runs;
      if (c.sized) {
        s.Pack(2, [&] {
          s.Pack(1, [&] { s.String(text); });
          throw std::runtime_error("stop");
        });
      } else {
        s.Bytes(text);
        throw std::runtime_error("stop");
      }
    };
    ByteBuffer out(Hex("AA BB"));
    EXPECT_THROW(WriteLayout(out, failing), std::runtime_error) << c.name;
    EXPECT_EQ(HexOf(out), "AA BB") << c.name;
    EXPECT_EQ(runs, 1) << c.name;
  }
}

// An UncheckedSink never writes past the bound of what it writes, also when
// prefixes widen: the bytes after the bound stay as they were.
TEST(LayoutTest, ABoundedWriteStaysInsideItsBound) {
  for (size_t size : {0, 1, 120, 127, 128, 300, 40000}) {
    const std::string text(size, 'q');
    auto layout = [&](auto& s) {
      s.Pack(3, [&] {
        s.Number(-5);
        s.Nullable([&] { s.PackContent(1, [&] { s.String(text); }); });
        s.Number(INT64_MIN);
      });
    };
    BoundSink bound;
    layout(bound);
    std::vector<uint8_t> room(bound.Bound() + 16, 0xEE);
    UncheckedSink unchecked(room.data());
    layout(unchecked);
    const size_t length = LayoutLength(layout);
    EXPECT_EQ(static_cast<size_t>(unchecked.End() - room.data()), length) << size;
    EXPECT_LE(length + sizeof(uint64_t), bound.Bound()) << size;
    for (size_t i = bound.Bound(); i < room.size(); ++i) {
      ASSERT_EQ(room[i], 0xEE) << size << " at " << i;
    }
    ByteBuffer checked;
    WriteLayout(checked, layout);
    EXPECT_EQ(HexOf(room.data(), length), HexOf(checked)) << size;
  }
}

// Appending after what a buffer holds, many times over, moves nothing that
// was written before: each record lands whole after the last.
TEST(LayoutTest, RecordsAppendOneAfterAnother) {
  ByteBuffer out;
  std::vector<uint8_t> expected;
  for (size_t size : {0, 1, 127, 128, 300, 40000, 5}) {
    const std::string text(size, static_cast<char>('a' + size % 26));
    WriteLayout(out, [&](auto& s) { s.Nullable([&] { s.StringContent(text); }); });
    ByteBuffer one;
    Nullable(std::make_unique<String>(text)).WriteRaw(one);
    expected.insert(expected.end(), one.Bytes().begin(), one.Bytes().end());
  }
  EXPECT_EQ(HexOf(out), HexOf(expected));
}

TEST(LayoutTest, ValuesMustMatchWhatTheLayoutAnnounces) {
  EXPECT_THROW(PackOf([](auto& s) { s.Pack(2, [&] { s.Number(1); }); }), std::logic_error);
  EXPECT_THROW(PackOf([](auto& s) { s.Nullable([] {}); }), std::logic_error);
  EXPECT_THROW(PackOf([](auto&) {}), std::logic_error);
  EXPECT_THROW(PackOf([](auto& s) { s.Number(1); }), std::logic_error);
  EXPECT_EQ(PackOf([](auto& s) { s.Pack(1, [&] { s.Number(1); }); }).Data.size(), 1u);
}

// Typed values stand only where typed values may: at the top, in a List, or
// after a Key in a Map; raw values only in a Pack or a Nullable.
TEST(LayoutTest, TypedValuesMustStandWhereTheyMay) {
  struct Case {
    const char* name;
    std::function<void(ValueSink&)> layout;
  };
  const Case wrong[] = {
      {"a key outside a Map", [](ValueSink& s) { s.Key("a"); }},
      {"a Map value without a key", [](ValueSink& s) { s.Map(1, [&] { s.Null(); }); }},
      {"two keys in a row",
       [](ValueSink& s) {
         s.Map(1, [&] {
           s.Key("a");
           s.Key("b");
         });
       }},
      {"a key without a value", [](ValueSink& s) { s.Map(0, [&] { s.Key("a"); }); }},
      {"a Map short of its count",
       [](ValueSink& s) {
         s.Map(2, [&] {
           s.Key("a");
           s.Null();
         });
       }},
      {"a List over its count", [](ValueSink& s) { s.List(0, [&] { s.Null(); }); }},
      {"a raw value in a List", [](ValueSink& s) { s.List(1, [&] { s.Number(1); }); }},
      {"a typed value in a Pack", [](ValueSink& s) { s.Pack(1, [&] { s.TypedByte(1); }); }},
  };
  for (const Case& c : wrong) {
    ValueSink values;
    EXPECT_THROW(c.layout(values), std::logic_error) << c.name;
  }
  ValueSink raw;
  raw.Number(1);
  EXPECT_THROW(raw.TakeTyped(), std::logic_error);
  ValueSink typed;
  typed.Null();
  EXPECT_THROW(typed.Take(), std::logic_error);
}

}  // namespace
}  // namespace halvoren::wire
