// Decode: the typed form read back leniently, the failing codes, round trips
// of every decodable kind, every truncation of valid inputs, and the bounds
// that keep hostile declarations from claiming memory or stack.
#include "protocol/types/base/decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "protocol/types/base/base.h"
#include "support/log_capture.h"
#include "support/wire_values.h"
#include "utils/failure.h"

namespace halvoren::wire {
namespace {

using ::halvoren::testing::BufferOf;
using ::halvoren::testing::Hex;
using ::halvoren::testing::HexOf;
using ::halvoren::testing::TypedHex;
using ::halvoren::testing::ValuesEqual;

// Takes over the elements. A null pointer among them is kept and stands for an absent element,
// which is how Decode returns one.
TypePtr ListOf(std::vector<TypePtr> elements) {
  auto list = std::make_unique<List>();
  list->Data = std::move(elements);
  return list;
}

std::vector<TypePtr> Elements(size_t n) {  // n absent elements
  return std::vector<TypePtr>(n);
}

// The unique_ptrs passed in cannot be copied, as a braced vector initializer would need, so each
// is moved in with push_back. The fold over the comma operator runs left to right, which keeps the
// argument order.
template <typename... Ts>
std::vector<TypePtr> Vec(Ts... values) {
  std::vector<TypePtr> out;
  (out.push_back(std::move(values)), ...);
  return out;
}

// The expected value is built by a function because the case vector is filled from an initializer
// list, which copies its elements; a case holding a unique_ptr could not be copied.
struct DecodeCase {
  std::string input;
  std::function<TypePtr()> expected;
  size_t remaining;  // bytes left unread after the value
};

TEST(WireDecode, Examples) {
  // Short input is treated by kind. A number with too few bytes reads as 0, not as a partial
  // value: "02 FF" gives 0, not -256, and the FF is still consumed. A text keeps the bytes that
  // are there and is padded with zeros to its declared length. A list with a full count but no
  // elements gets absent ones, while a cut count gives an empty list.
  const std::vector<DecodeCase> cases = {
      {"", [] { return nullptr; }, 0},
      {"00", [] { return nullptr; }, 0},
      {"00 01 02", [] { return nullptr; }, 2},
      {"01", [] { return std::make_unique<Byte>(0); }, 0},
      {"01 2A", [] { return std::make_unique<Byte>(42); }, 0},
      {"01 2A 99", [] { return std::make_unique<Byte>(42); }, 1},
      {"02 FF", [] { return std::make_unique<Int16>(0); }, 0},
      {"02 FF FE", [] { return std::make_unique<Int16>(-2); }, 0},
      {"03 FF FF FF FE", [] { return std::make_unique<Int>(-2); }, 0},
      {"03 FF FF FF", [] { return std::make_unique<Int>(0); }, 0},
      {"04 00 00 00 00 00 00 01 00", [] { return std::make_unique<Int64>(256); }, 0},
      {"04 01 02 03 04 05 06 07", [] { return std::make_unique<Int64>(0); }, 0},
      {"04 80 00 00 00 00 00 00 00",
       [] { return std::make_unique<Int64>(std::numeric_limits<int64_t>::min()); }, 0},
      {"11 02 68 69", [] { return std::make_unique<TinyString>("hi"); }, 0},
      {"12 00 02 68 69", [] { return std::make_unique<SmallString>("hi"); }, 0},
      {"13 00 00 00 02 68 69", [] { return std::make_unique<String>("hi"); }, 0},
      {"13 00 00 00 02 68 69 13", [] { return std::make_unique<String>("hi"); }, 1},
      {"13 00 00 00 05 61 62", [] { return std::make_unique<String>(std::string("ab\0\0\0", 5)); },
       0},
      {"11 03", [] { return std::make_unique<TinyString>(std::string(3, '\0')); }, 0},
      {"11", [] { return std::make_unique<TinyString>(""); }, 0},
      {"12 00", [] { return std::make_unique<SmallString>(""); }, 0},
      {"2C 00 02 00 01 61 00 00",
       [] {
         return std::make_unique<Strings>(std::vector<std::string>{"a", ""});
       },
       0},
      {"2C 00 03 00 01 61",
       [] {
         // The count says 3 but only one text follows; the lengths of the other two are missing
         // and read as 0, so they come back empty.
         return std::make_unique<Strings>(std::vector<std::string>{"a", "", ""});
       },
       0},
      {"2C 00 01 00 03 61",
       [] { return std::make_unique<Strings>(std::vector<std::string>{std::string("a\0\0", 3)}); },
       0},
      {"31 00 00 00 02 03 00 00 00 01 00",
       [] { return ListOf(Vec(std::make_unique<Int>(1), TypePtr())); }, 0},
      {"31 00 00 00 03", [] { return ListOf(Elements(3)); }, 0},
      {"31 00 00", [] { return ListOf({}); }, 0},
      {"31 00 00 00 01 31 00 00 00 01 01 07",
       [] { return ListOf(Vec(ListOf(Vec(std::make_unique<Byte>(7))))); }, 0},
      {"32 00 00 00 02 01 61 01 01 01 61 01 02",
       [] {
         // Both entries have the key "a", so the map ends up with one entry although the input
         // declares two.
         auto m = std::make_unique<Map>();
         m->Set("a", std::make_unique<Byte>(2));
         return m;
       },
       0},
      {"32 00 00 00 01 04 74 78 69 64 04 00 00 00 00 00 00 00 2A",
       [] {
         // The first 04 is the length of the key "txid"; the second 04, after the key, is the type
         // code of Int64, followed by its eight bytes.
         auto m = std::make_unique<Map>();
         m->Set("txid", std::make_unique<Int64>(42));
         return m;
       },
       0},
      {"32 00 00 00 01 01 61 00",
       [] {
         // A value of 00 does not drop the entry: the key stays in the map with a null value.
         auto m = std::make_unique<Map>();
         m->Set("a", nullptr);
         return m;
       },
       0},
      {"32 00 00 00 02 01 61 01 01 01 62 31 00 00 00 01 32 00 00 00 00",
       [] {
         auto m = std::make_unique<Map>();
         m->Set("a", std::make_unique<Byte>(1));
         m->Set("b", ListOf(Vec(std::make_unique<Map>())));
         return m;
       },
       0},
      {"32 00 00 00 01 03 6B",
       [] {
         // The key declares 3 bytes and has one, so it is padded like any other text. Nothing is
         // left for the value, which is therefore absent.
         auto m = std::make_unique<Map>();
         m->Set(std::string("k\0\0", 3), nullptr);
         return m;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    auto bytes = Hex(c.input);
    ByteBuffer in = BufferOf(bytes, bytes.size());
    TypePtr decoded = Decode(in);
    TypePtr expected = c.expected();
    // Both pointers may be null here: the first three cases expect an absent value.
    EXPECT_TRUE(ValuesEqual(decoded.get(), expected.get()))
        << "decoded " << TypedHex(decoded.get()) << ", expected " << TypedHex(expected.get());
    // Shows that Decode takes one value and stops; a trailing byte such as the 13 after "hi" must
    // stay in the buffer even though it is a valid type code.
    EXPECT_EQ(in.Remaining(), c.remaining);
  }
}

TEST(WireDecode, LaterDuplicateKeyWinsAndKeepsItsPlace) {
  // Three entries: a is Byte 1, b is Byte 2, then a again with the absent value 00.
  auto bytes = Hex("32 00 00 00 03 01 61 01 01 01 62 01 02 01 61 00");
  ByteBuffer in = BufferOf(bytes, bytes.size());
  auto decoded = Decode(in);
  auto* map = As<Map>(decoded);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->Data.size(), 2u);
  EXPECT_EQ(map->Data[0].first, "a");
  EXPECT_EQ(map->Data[0].second, nullptr);  // the later absent value replaced Byte 1
  EXPECT_EQ(map->Data[1].first, "b");
}

// Code that walks a decoded list has to test each element for null before using it, because 00
// leaves a null pointer and no object of type Null.
TEST(WireDecode, NullIsAbsentNotANullObject) {
  auto bytes = Hex("31 00 00 00 01 00");
  ByteBuffer in = BufferOf(bytes, bytes.size());
  auto decoded = Decode(in);
  ASSERT_NE(As<List>(decoded), nullptr);
  ASSERT_EQ(As<List>(decoded)->Data.size(), 1u);
  EXPECT_EQ(As<List>(decoded)->Data[0], nullptr);
}

// Decodes the hex input and requires a Failure with exactly this text. The trace shows only the
// first 60 characters because the nesting tests pass inputs of thousands of bytes.
void ExpectDecodeFailure(const std::string& input, const std::string& text) {
  SCOPED_TRACE("input: " + input.substr(0, 60));
  auto bytes = Hex(input);
  ByteBuffer in = BufferOf(bytes, bytes.size());
  // Has to exist before Decode runs, or the line logged on failure would be missed.
  halvoren::testing::LogCapture log;
  try {
    Decode(in);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()), text);
  }
  EXPECT_EQ(log.Messages(), std::vector<std::string>{text});  // logged once, then raised
}

// Some of these codes can be written but not read back: "05 3F C0 00 00" is the typed form of
// Float 1.5, and "07 0F 42 40" that of Int24 1000000. The message gives the code in decimal, so 2D
// appears as 45. In the last two cases the bad code sits inside a container and fails the whole
// call, with no partial result.
TEST(WireDecode, CodesOutsideTheTableFail) {
  struct Case {
    const char* input;
    int code;
  };
  const std::vector<Case> cases = {
      {"05 3F C0 00 00", 5},
      {"06", 6},
      {"07 0F 42 40", 7},
      {"08", 8},
      {"10", 16},
      {"2D", 45},
      {"FF", 255},
      {"30 00", 48},
      {"31 00 00 00 02 01 01 06", 6},
      {"32 00 00 00 01 01 61 FE", 254},
  };
  for (const auto& c : cases) {
    ExpectDecodeFailure(
        c.input, "error to decode tavix protocol packet (type: " + std::to_string(c.code) + ")");
  }
}

// Every kind that has a type code decodes back to an equal value.
TEST(WireDecode, RoundTrip) {
  // Byte i sits at index i, zero included, so a text that stopped at a NUL would show. substr(1)
  // leaves 255 bytes, the most a TinyString length can state, and two copies make 512, which needs
  // both length bytes of a SmallString.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  std::vector<std::function<TypePtr()>> values = {
      [] { return std::make_unique<Byte>(0); },
      [] { return std::make_unique<Byte>(255); },
      [] { return std::make_unique<Int16>(std::numeric_limits<int16_t>::min()); },
      [] { return std::make_unique<Int16>(std::numeric_limits<int16_t>::max()); },
      [] { return std::make_unique<Int>(std::numeric_limits<int32_t>::min()); },
      [] { return std::make_unique<Int>(-2); },
      [] { return std::make_unique<Int64>(std::numeric_limits<int64_t>::min()); },
      [] { return std::make_unique<Int64>(std::numeric_limits<int64_t>::max()); },
      [] { return std::make_unique<TinyString>(""); },
      [&] { return std::make_unique<TinyString>(all_bytes.substr(1)); },  // 255 bytes
      [&] { return std::make_unique<SmallString>(all_bytes + all_bytes); },
      [] { return std::make_unique<SmallString>(""); },
      [&] { return std::make_unique<String>(all_bytes); },
      [] { return std::make_unique<String>(std::string(70000, 'z')); },
      [] { return std::make_unique<Strings>(); },
      [&] {
        // Empty texts at both ends check that a zero length at the start or the end is not taken
        // for the end of the list.
        return std::make_unique<Strings>(std::vector<std::string>{"", all_bytes, "x", ""});
      },
      [] { return std::make_unique<List>(); },
      [] { return std::make_unique<Map>(); },
      [&] {
        // Builds a list holding a map, holding a list, holding this map, with an empty key and an
        // absent value at the innermost level. The parts are made from the inside out because each
        // is moved into its parent.
        auto inner = std::make_unique<Map>();
        inner->Set("s", std::make_unique<String>(all_bytes));
        inner->Set("", std::make_unique<Strings>(std::vector<std::string>{"q"}));
        inner->Set("absent", nullptr);
        auto map = std::make_unique<Map>();
        map->Set("list", ListOf(Vec(std::make_unique<Byte>(1), TypePtr(),
                                    std::make_unique<Int64>(-5), std::move(inner))));
        map->Set("txid", std::make_unique<Int64>(42));
        return ListOf(Vec(std::move(map), ListOf({}), std::make_unique<SmallString>("t")));
      },
  };
  for (const auto& make : values) {
    TypePtr value = make();
    ByteBuffer out;
    value->Write(out);
    out.AppendU8(0x77);  // a following byte stays unread
    // At most 24 bytes go into the trace, since one of the values is 70000 bytes long.
    SCOPED_TRACE(HexOf(out.Data(), std::min<size_t>(out.Size(), 24)));
    TypePtr decoded = Decode(out);
    EXPECT_TRUE(ValuesEqual(decoded.get(), value.get()));
    EXPECT_EQ(out.Remaining(), 1u);
  }
  // Null comes back as an absent value.
  ByteBuffer out;
  // Null cannot be checked by the table above: it is written as 00 and comes back as a null
  // pointer, not as an equal object.
  Null().Write(out);
  EXPECT_EQ(Decode(out), nullptr);
  EXPECT_TRUE(out.Empty());
}

// Cutting a valid input anywhere never reads past the end (AddressSanitizer
// watches: the buffer holds exactly the prefix) and never fails: the
// truncated value consumes what is there and the rest reads as zeros.
TEST(WireDecode, EveryTruncationDecodesWithinTheInput) {
  std::vector<TypePtr> values;
  values.push_back(std::make_unique<String>("hello"));
  values.push_back(std::make_unique<Int64>(-3));
  values.push_back(std::make_unique<Strings>(std::vector<std::string>{"ab", "", "cde"}));
  {
    auto map = std::make_unique<Map>();
    map->Set("txid", std::make_unique<Int64>(42));
    values.push_back(std::move(map));
  }
  {
    // This value mixes fixed-width numbers, an absent element, nested containers and a 130-byte
    // text, so the cuts below fall inside headers, keys, lengths and contents alike.
    auto inner = std::make_unique<Map>();
    inner->Set("k", std::make_unique<TinyString>("v"));
    inner->Set("n", nullptr);
    values.push_back(
        ListOf(Vec(std::make_unique<Byte>(1), std::make_unique<Int16>(-2), std::make_unique<Int>(3),
                   TypePtr(), std::move(inner), ListOf(Vec(std::make_unique<SmallString>("xy"))),
                   std::make_unique<String>(std::string(130, 'w')))));
  }
  for (const auto& value : values) {
    ByteBuffer full;
    value->Write(full);
    const std::vector<uint8_t>& bytes = full.Bytes();
    SCOPED_TRACE(HexOf(full.Data(), std::min<size_t>(full.Size(), 24)));
    // Cut 0 is the empty input. The full length is left out here because it must also give back an
    // equal value, which is checked after the loop.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      ByteBuffer in = BufferOf(bytes, cut);
      EXPECT_NO_THROW(Decode(in));
      // Int64 -3 cut to 5 bytes, for example, has four of its eight payload bytes; it reads as 0
      // and still uses up all four.
      EXPECT_EQ(in.Remaining(), 0u);
    }
    // Confirms that the bytes being cut are a valid encoding in the first place.
    ByteBuffer in = BufferOf(bytes, bytes.size());
    EXPECT_TRUE(ValuesEqual(Decode(in).get(), value.get()));
  }
}

// Arbitrary bytes: Decode either returns or raises its one failure, and never
// reads out of bounds. Deterministic seed, bounded count.
TEST(WireDecode, ArbitraryBytesNeverCrash) {
  const uint8_t codes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x2C, 0x31, 0x32};
  // The standard fixes the sequence mt19937 gives for a seed, so a failing round comes back the
  // same on every run and platform.
  std::mt19937 random(12345);
  halvoren::testing::LogCapture log;  // keeps the expected failure lines out of the output
  for (int round = 0; round < 500; ++round) {
    // Lengths run from 0 to 47, so the empty input is among them.
    std::vector<uint8_t> bytes(random() % 48);
    for (auto& b : bytes) {
      // Mostly valid codes and small numbers, so decoding gets deep.
      uint32_t r = random();
      // About one byte in 32 is arbitrary. Of the rest, about a third are picked from codes and
      // the others are 0 to 4, which work as small counts and lengths and also as type codes. The
      // value comes from the bits above the low eight, apart from the remainders that choose the
      // branch.
      if (r % 32 == 0) {
        b = static_cast<uint8_t>(r >> 8);
      } else {
        b = (r % 3 == 0) ? codes[(r >> 8) % sizeof(codes)] : static_cast<uint8_t>((r >> 8) % 5);
      }
    }
    ByteBuffer in = BufferOf(bytes, bytes.size());
    try {
      Decode(in);
    } catch (const Failure& f) {
      // rfind with position 0 matches only at the start, so this accepts the three endings the
      // tests here expect: a type code, too many values, or nesting too deep.
      EXPECT_EQ(std::string(f.what()).rfind("error to decode tavix protocol packet (", 0), 0u);
    }
  }
}

// Counts the value itself and everything nested in it. A null element or map value counts as 1;
// map keys are not counted. A list holding a list with one absent element gives 3.
size_t CountElements(const Type* value) {
  size_t n = 1;
  if (auto* list = As<List>(value)) {
    for (const auto& e : list->Data) n += e ? CountElements(e.get()) : 1;
  } else if (auto* map = As<Map>(value)) {
    for (const auto& [k, v] : map->Data) n += v ? CountElements(v.get()) : 1;
  }
  return n;
}

// The padding budget in the realistic range: a text declared exactly as long
// as the budget is padded fully; one byte more is cut by one.
TEST(WireDecode, PaddingUpToTheBudgetFollowsTheDeclaredLength) {
  // The budget covers only padding, not bytes taken from the input. 00 01 00 00 declares 65536
  // bytes, all padding, and fits. 00 01 00 01 declares 65537 and is cut to 65536 when nothing
  // follows, but with one byte 61 behind it only 65536 need padding and the text gets its full
  // length.
  struct Case {
    const char* input;
    size_t length;  // of the decoded text
    size_t backed;  // its leading bytes taken from the input
  };
  for (const Case& c :
       {Case{"13 00 01 00 00", kDecodePaddingBudget, 0},
        Case{"13 00 01 00 01", kDecodePaddingBudget, 0},
        Case{"13 00 01 00 01 61", kDecodePaddingBudget + 1, 1}, Case{"12 FF FF", 0xFFFF, 0}}) {
    SCOPED_TRACE(c.input);
    auto bytes = Hex(c.input);
    ByteBuffer in = BufferOf(bytes, bytes.size());
    auto decoded = Decode(in);
    std::string text;
    // At most one of the two casts matches, depending on the code 13 or 12 in the input.
    if (auto* s = As<String>(decoded)) text = s->Data;
    if (auto* s = As<SmallString>(decoded)) text = s->Data;
    EXPECT_EQ(text.size(), c.length);
    EXPECT_EQ(text.substr(c.backed), std::string(c.length - c.backed, '\0'));
    EXPECT_TRUE(in.Empty());
  }
}

// An overlong text is shortened, not refused: a declared length of 2^32-1 with no bytes behind it
// gives a String of exactly the padding budget. Containers over their budget raise a Failure
// instead, as the next test shows.
TEST(WireDecode, HostileStringLengthIsBounded) {
  auto bytes = Hex("13 FF FF FF FF");
  ByteBuffer in = BufferOf(bytes, bytes.size());
  auto decoded = Decode(in);
  ASSERT_NE(As<String>(decoded), nullptr);
  EXPECT_EQ(As<String>(decoded)->Data, std::string(kDecodePaddingBudget, '\0'));
  EXPECT_TRUE(in.Empty());
}

// Containers that declare more values than one call may build are refused,
// whether their elements are backed by bytes or not: what a frame can make
// the gateway allocate stays a small multiple of its size.
TEST(WireDecode, ValuesBeyondTheBudgetAreRefused) {
  // A backed Byte costs two input bytes, an absent value one, and an empty text two for its
  // length. These inputs are therefore complete, and the refusal comes from the number of values
  // and not from missing bytes.
  std::vector<uint8_t> backed_bytes = Hex("31 00 01 00 00");  // 65536 Byte values
  for (int i = 0; i < 65536; ++i) {
    backed_bytes.push_back(0x01);
    backed_bytes.push_back(0x07);
  }
  std::vector<uint8_t> absent = Hex("31 00 01 00 00");  // 65536 absent values
  absent.resize(absent.size() + 65536, 0x00);
  std::vector<uint8_t> empty_texts = Hex("2C FF FF");  // 65535 empty texts
  empty_texts.resize(empty_texts.size() + 2 * 65535, 0x00);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"a list declaring 2^32-1 elements", Hex("31 FF FF FF FF")},
      {"a map declaring 2^32-1 entries", Hex("32 FF FF FF FF")},
      {"65536 backed Byte values", backed_bytes},
      {"65536 absent values", absent},
      {"65535 empty texts", empty_texts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer in = BufferOf(c.bytes, c.bytes.size());
    try {
      Decode(in);
      ADD_FAILURE() << "decoded";
    } catch (const Failure& e) {
      EXPECT_STREQ(e.what(), "error to decode tavix protocol packet (too many values)");
    }
  }
}

TEST(WireDecode, ValueBudgetCountsEveryValueKeyAndText) {
  // The list itself and kDecodeMaxValues - 1 Byte values: exactly the budget.
  auto list_of = [](size_t n) {
    std::vector<uint8_t> bytes = {0x31, static_cast<uint8_t>(n >> 24),
                                  static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                  static_cast<uint8_t>(n)};
    for (size_t i = 0; i < n; ++i) {
      bytes.push_back(0x01);
      bytes.push_back(static_cast<uint8_t>(i));
    }
    return bytes;
  };
  auto fits = list_of(kDecodeMaxValues - 1);
  ByteBuffer in = BufferOf(fits, fits.size());
  auto decoded = Decode(in);
  ASSERT_NE(As<List>(decoded), nullptr);
  EXPECT_EQ(As<List>(decoded)->Data.size(), kDecodeMaxValues - 1);
  EXPECT_TRUE(in.Empty());

  // Now the list and its elements come to kDecodeMaxValues + 1, one over the budget.
  auto one_more = list_of(kDecodeMaxValues);
  ByteBuffer in2 = BufferOf(one_more, one_more.size());
  EXPECT_THROW(Decode(in2), Failure);

  // A map entry costs its key and its value.
  std::vector<uint8_t> map = {0x32, 0x00, 0x00, 0x08, 0x00};  // 2048 entries
  for (int i = 0; i < 2048; ++i) {
    // Each entry is a key length of 2, the index as a two-byte key so that no key repeats, and
    // Byte 0 as the value.
    map.insert(map.end(),
               {0x02, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x01, 0x00});
  }
  ByteBuffer in3 = BufferOf(map, map.size());
  EXPECT_THROW(Decode(in3), Failure);
}

// The padding budget is shared by the whole call, not granted per container.
TEST(WireDecode, BudgetIsPerCall) {
  // Two long texts in one list: the first spends the budget, the list ends.
  auto two = Hex("31 00 00 00 02 13 FF FF FF FF 13 FF FF FF FF");
  ByteBuffer in2 = BufferOf(two, two.size());
  auto list = Decode(in2);
  ASSERT_NE(As<List>(list), nullptr);
  ASSERT_EQ(As<List>(list)->Data.size(), 1u);
  EXPECT_EQ(As<String>(As<List>(list)->Data[0])->Data.size(), 5 + kDecodePaddingBudget);
}

// Joins depth copies of a container header that declares one child, so each copy becomes the child
// of the one before. The innermost child has no bytes and reads as absent. A map header must end
// with its key, so that the next copy starts where the value is expected.
std::vector<uint8_t> Nested(const char* level, int depth) {
  std::vector<uint8_t> bytes;
  auto one = Hex(level);
  for (int i = 0; i < depth; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
  return bytes;
}

TEST(WireDecode, NestingIsLimited) {
  const std::string too_deep = "error to decode tavix protocol packet (nesting too deep)";
  // Lists and maps have the same limit; the map header carries the one-letter key "k".
  for (const char* level : {"31 00 00 00 01", "32 00 00 00 01 01 6B"}) {
    SCOPED_TRACE(level);
    auto ok = Nested(level, kDecodeMaxDepth);
    ByteBuffer in = BufferOf(ok, ok.size());
    auto decoded = Decode(in);
    // kDecodeMaxDepth containers plus the absent value inside the last one.
    EXPECT_EQ(CountElements(decoded.get()), static_cast<size_t>(kDecodeMaxDepth) + 1);

    ExpectDecodeFailure(HexOf(Nested(level, kDecodeMaxDepth + 1)), too_deep);
    // A chain far beyond the limit must fail with the same message as one that is a single level
    // over.
    ExpectDecodeFailure(HexOf(Nested(level, 1000)), too_deep);
  }
  // Depth counts the chain, not the siblings: many flat lists are fine.
  std::vector<uint8_t> wide = Hex("31 00 00 01 00");
  for (int i = 0; i < 256; ++i) {
    auto empty_list = Hex("31 00 00 00 00");
    wide.insert(wide.end(), empty_list.begin(), empty_list.end());
  }
  ByteBuffer in = BufferOf(wide, wide.size());
  EXPECT_EQ(As<List>(Decode(in))->Data.size(), 256u);
}

}  // namespace
}  // namespace halvoren::wire
