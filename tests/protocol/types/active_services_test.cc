/*
 * Pins the exact bytes that ActiveService and ActiveServices write, by comparing WriteRaw output
 * with hex spelled out by hand. A service is a size prefix, an entry count of 20 and then the
 * entries in fixed order; a list is a four-byte kind, a count and the services one after another.
 * The service tests come first, since the list tests build their expected bytes from single
 * services written through Raw. Several checks index into the output by offsets summed from entry
 * widths, so a change to an early entry moves every later offset.
 */
#include "protocol/types/active_services.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/types/base/byte_buffer.h"
#include "support/wire_values.h"

namespace halvoren::records {
namespace {

using ::halvoren::testing::Hex;

// One labelled piece of expected output. The label `what` is for the reader alone: Join uses only
// `hex`.
struct Segment {
  const char* what;
  const char* hex;
};

std::vector<uint8_t> Join(std::initializer_list<Segment> segments) {
  std::vector<uint8_t> out;
  for (const Segment& s : segments) {
    const std::vector<uint8_t> bytes = Hex(s.hex);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Works for a single service and for a list alike, as both have WriteRaw. Each call starts with an
// empty buffer, so offset 0 is the first byte the value wrote.
template <typename T>
std::vector<uint8_t> Raw(const T& value) {
  wire::ByteBuffer out;
  value.WriteRaw(out);
  return out.Bytes();
}

// Fields are set in a different order from the one they are written in: StartTime, for one, is the
// last entry. Many values sit where a Number changes width: 127 fits one byte, -128 takes two (FF
// 80), and 32768 takes three (00 80 00) because its top bit would otherwise read as a sign. For
// the same reason 2^47 takes seven bytes instead of six.
ActiveService FullyPopulated() {
  ActiveService s;
  s.ServiceHash = -2;
  s.ElapsedTime = 1000;
  s.Id = 0xFEDCBA9876543210u;
  s.Wmonid = -1;
  s.ThreadHash = int64_t{1} << 47;
  s.ClientAddress = "10.0.0.1";
  s.CpuTime = 127;
  s.SqlCount = 12;
  s.FetchCount = 300;
  s.StatusCode = 200;
  s.StartTime = 1700000000000u;
  s.RunningDataSourceName = "ds";
  s.RunningConnectionName = "conn";
  s.RunningDorvakOracleSequence = 9;
  s.RunningDorvakOracleInstName = "ora";
  s.RunningMode = 3;
  s.RunningHash = -128;
  s.RunningTime = 32768;
  return s;
}

TEST(ActiveServiceTest, GoldenBytesOfAFullyPopulatedService) {
  // The body length counts the entry-count byte and all the entries, but not the prefix itself: 1
  // + 75 = 76, or 4C.
  const std::vector<uint8_t> expected = Join({
      {"pack body length 76", "4C"},
      {"entry count 20", "14"},
      {"1 Int ServiceHash -2", "04 FF FF FF FE"},
      {"2 Number ElapsedTime 1000", "02 03 E8"},
      {"3 Int64 Id, all 64 bits", "08 FE DC BA 98 76 54 32 10"},
      {"4 Number Wmonid -1", "01 FF"},
      {"5 Number ThreadHash 2^47", "07 00 80 00 00 00 00 00"},
      {"6 Nullable Ipv4 10.0.0.1", "05 01 0A 00 00 01"},
      {"7 absent", "00"},
      {"8 Number CpuTime 127", "01 7F"},
      {"9 String RunningDataSourceName", "02 64 73"},
      {"10 String RunningConnectionName", "04 63 6F 6E 6E"},
      {"11 Byte RunningMode 3", "01 03"},
      {"12 Number RunningHash -128", "02 FF 80"},
      {"13 Number RunningTime 32768", "03 00 80 00"},
      {"14 Number RunningDorvakOracleSequence 9", "01 09"},
      {"15 String RunningDorvakOracleInstName", "03 6F 72 61"},
      {"16 absent", "00"},
      {"17 Number SqlCount 12", "01 0C"},
      {"18 Number FetchCount 300", "02 01 2C"},
      {"19 Number StatusCode 200", "02 00 C8"},
      {"20 Number StartTime 1700000000000", "06 01 8B CF E5 68 00"},
  });
  EXPECT_EQ(Raw(FullyPopulated()), expected);
}

// What the gateway sends for a fresh service: the constant entries are empty
// Strings and Number 0, the absent ones 00, and entry 6 a present Nullable
// even for an empty address (an Ipv4 that writes nothing: 01 01).
TEST(ActiveServiceTest, DefaultServiceWithEmptyClientAddress) {
  // Zero still costs two bytes as a Number (01 00), while an empty String and an absent entry are
  // both a single 00. The count byte and the entries add up to 46.
  const std::vector<uint8_t> expected = Join({
      {"pack body length 46", "2E"},
      {"entry count 20", "14"},
      {"1 Int", "04 00 00 00 00"},
      {"2 Number", "01 00"},
      {"3 Int64", "08 00 00 00 00 00 00 00 00"},
      {"4 Number", "01 00"},
      {"5 Number", "01 00"},
      {"6 Nullable, present, empty address", "01 01"},
      {"7 absent", "00"},
      {"8 Number", "01 00"},
      {"9 String empty", "00"},
      {"10 String empty", "00"},
      {"11 Byte", "01 00"},
      {"12 Number", "01 00"},
      {"13 Number", "01 00"},
      {"14 Number 0", "01 00"},
      {"15 String empty", "00"},
      {"16 absent", "00"},
      {"17 Number", "01 00"},
      {"18 Number", "01 00"},
      {"19 Number", "01 00"},
      {"20 Number", "01 00"},
  });
  EXPECT_EQ(Raw(ActiveService()), expected);
  // Nothing can be smaller: every entry is at its shortest here.
  EXPECT_EQ(expected.size(), kMinActiveServiceSize);
}

// Entry 6 for addresses of every shape; the rest of the record is fixed, so
// the segment sits at a fixed offset (after prefix, count, entries 1 to 5).
TEST(ActiveServiceTest, ClientAddressIsAlwaysAPresentNullable) {
  struct Case {
    const char* address;
    const char* entry6;
  };
  // The first byte is the length of what follows: 05 covers the presence byte 01 and four address
  // bytes, 01 the presence byte alone. Text that isn't four dotted numbers leaves the address out.
  // A number beyond a byte keeps its low eight bits, so 300 becomes 2C (300 - 256 = 44) and -1
  // becomes FF.
  const Case cases[] = {
      {"", "01 01"},
      {"localhost", "01 01"},
      {"1.2.3", "01 01"},
      {"127.0.0.1", "05 01 7F 00 00 01"},
      {"300.1.1.1", "05 01 2C 01 01 01"},
      {"-1.0.0.0", "05 01 FF 00 00 00"},
  };
  // This comes to 22, and holds only while the fields of entries 1 to 5 keep their defaults.
  constexpr size_t kEntry6Offset = 1 + 1 + 5 + 2 + 9 + 2 + 2;
  for (const Case& c : cases) {
    ActiveService s;
    s.ClientAddress = c.address;
    const std::vector<uint8_t> bytes = Raw(s);
    const std::vector<uint8_t> entry6 = Hex(c.entry6);
    // The extra 1 is for the byte of entry 7, which is indexed below.
    ASSERT_GE(bytes.size(), kEntry6Offset + entry6.size() + 1);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + kEntry6Offset,
                                   bytes.begin() + kEntry6Offset + entry6.size()),
              entry6)
        << c.address;
    EXPECT_EQ(bytes[kEntry6Offset + entry6.size()], 0x00) << "entry 7 absent, " << c.address;
    // A single-byte prefix is enough here, since the body is 46 bytes, or 50 with an address.
    EXPECT_EQ(bytes[0], bytes.size() - 1) << "size prefix, " << c.address;
  }
}

TEST(ActiveServiceTest, UnsignedFieldsKeepAll64Bits) {
  ActiveService s;
  s.Id = UINT64_MAX;
  // StartTime is the last entry, so its bytes are checked from the end of the buffer, whatever
  // width it takes. Id has a fixed width of eight bytes, but a Number is signed and shortened: all
  // ones becomes FF alone.
  s.StartTime = UINT64_MAX;  // the Number of -1
  const std::vector<uint8_t> bytes = Raw(s);
  // Entry 3 follows the size prefix, the count, entry 1 (5 bytes), entry 2 (2).
  const std::vector<uint8_t> id = Hex("08 FF FF FF FF FF FF FF FF");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 9, bytes.begin() + 18), id);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 2, bytes.end()), Hex("01 FF"));

  s.StartTime = uint64_t{1} << 63;  // the Number of -2^63
  const std::vector<uint8_t> top = Raw(s);
  EXPECT_EQ(std::vector<uint8_t>(top.end() - 9, top.end()), Hex("08 80 00 00 00 00 00 00 00"));
}

// A body of 128 bytes or more takes a three-byte size prefix in front of the
// same body.
TEST(ActiveServiceTest, LongBodyTakesAWideSizePrefix) {
  ActiveService s;
  s.RunningDataSourceName = std::string(200, 'x');
  const std::vector<uint8_t> bytes = Raw(s);
  // The default body (46 bytes) with "00" for entry 9 replaced by FE 00 C8 and
  // 200 bytes: 46 - 1 + 3 + 200 = 248.
  ASSERT_EQ(bytes.size(), 3u + 248u);
  // FE announces a two-byte big-endian length, and 00 F8 is 248. The String in entry 9 uses the
  // same form for its own length of 200.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3), Hex("FE 00 F8"));
  EXPECT_EQ(bytes[3], 0x14);
  // The leading 3 is the wide prefix. With the count, entries 1 to 5 and then 6, 7 and 8, the
  // offset is 29.
  const size_t entry9 = 3 + 1 + 5 + 2 + 9 + 2 + 2 + 2 + 1 + 2;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + entry9, bytes.begin() + entry9 + 3),
            Hex("FE 00 C8"));
  EXPECT_EQ(bytes[entry9 + 3], 'x');
  EXPECT_EQ(bytes[entry9 + 203], 0x00) << "entry 10, empty String";
}

TEST(ActiveServicesTest, EmptyListIsKindFiveAndCountZero) {
  const ActiveServices list = NewActiveServices();
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_EQ(Raw(list), Hex("00 00 00 05 00"));
}

// Puts the id in the address as well, so services with different ids differ in two entries. Ids
// should stay at 255 or below to give a proper last octet: WithId(3) has 10.0.0.3.
ActiveService WithId(uint64_t id) {
  ActiveService s;
  s.Id = id;
  s.ClientAddress = "10.0.0." + std::to_string(id);
  return s;
}

// Two slaves' lists (three and two services) gathered into one list of five,
// the first slave's first, each written as it writes itself.
TEST(ActiveServicesTest, GatheredListsKeepTheirOrder) {
  const std::vector<ActiveService> slave1 = {WithId(1), WithId(2), WithId(3)};
  const std::vector<ActiveService> slave2 = {WithId(4), WithId(5)};
  ActiveServices list = NewActiveServices();
  for (const auto& s : slave1) list.Append(s);
  for (const auto& s : slave2) list.Append(s);
  ASSERT_EQ(list.Size(), 5u);

  // Four bytes of kind, then the count 05. Nothing stands between the services, as each brings its
  // own size prefix.
  std::vector<uint8_t> expected = Hex("00 00 00 05 05");
  for (uint64_t id = 1; id <= 5; ++id) {
    const std::vector<uint8_t> one = Raw(WithId(id));
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(Raw(list), expected);
}

TEST(ActiveServicesTest, AppendKeepsACopy) {
  ActiveService s = FullyPopulated();
  ActiveServices list = NewActiveServices();
  list.Append(s);
  s.Id = 1;
  s.ClientAddress = "1.1.1.1";
  ASSERT_EQ(list.Size(), 1u);
  EXPECT_EQ(list.Services()[0].Id, 0xFEDCBA9876543210u);
  std::vector<uint8_t> expected = Hex("00 00 00 05 01");
  // Built afresh, because `s` has been changed since it was appended.
  const std::vector<uint8_t> one = Raw(FullyPopulated());
  expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(Raw(list), expected);
}

TEST(ActiveServicesTest, CountOf128TakesAWideSizePrefix) {
  ActiveServices list = NewActiveServices();
  for (int i = 0; i < 128; ++i) list.Append(ActiveService());
  const std::vector<uint8_t> bytes = Raw(list);
  const std::vector<uint8_t> one = Raw(ActiveService());
  // Four bytes of kind, three of count and 128 services of 47 bytes: 6023 in all.
  ASSERT_EQ(bytes.size(), 4 + 3 + 128 * one.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7), Hex("00 00 00 05 FE 00 80"));
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - one.size(), bytes.end()), one);
}

}  // namespace
}  // namespace halvoren::records
