// Golden bytes of the transaction record (kind 6): the entry order differs
// from the field order, so every entry is checked in its place.
#include "protocol/types/transaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/types/base/byte_buffer.h"
#include "support/wire_values.h"

namespace halvoren::records {
namespace {

using ::halvoren::testing::HexOf;

std::string Written(const Transaction& t) {
  wire::ByteBuffer out;
  t.Write(out);
  return HexOf(out.Bytes());
}

// One labelled stretch of the expected bytes. The label only helps the reader, since Joined uses
// nothing but the hex, and one entry may cover several values.
struct Entry {
  const char* what;
  const char* hex;
};

std::string Joined(std::initializer_list<Entry> entries) {
  std::string out;
  for (const Entry& e : entries) {
    // The separator goes only between entries, because the result is compared as a string and must
    // match the spacing of HexOf exactly.
    if (!out.empty()) out += ' ';
    out += e.hex;
  }
  return out;
}

TEST(TransactionTest, EveryEntryInItsPlace) {
  Transaction t;
  // Eight different bytes, so that the expected 01 to 08 also pin the byte order, high byte first.
  t.Id = 0x0102030405060708u;
  t.Elapsed = 2;
  t.ElapsedCpu = 3;
  t.EndTime = 1;
  t.SqlCount = 4;
  t.SqlTime = 5;
  t.FetchCount = 6;
  t.FetchTime = 7;
  t.ExternalCallCount = 8;
  t.ExternalCallTime = 9;
  t.ClientAddress = "10.0.0.1";
  // A Number takes the shortest form that holds its value with its sign: -1 becomes 01 FF, while
  // 300 in the next field needs two bytes and becomes 02 01 2C.
  t.Wmonid = -1;
  t.UserHash = 300;
  // ServiceHash keeps a fixed four-byte form, so even a small value such as -2 is written as 04 FF
  // FF FF FE.
  t.ServiceHash = -2;
  t.Guid = "ab";
  t.BrowserInfoHash = 11;
  t.ErrorCode = 500;
  // In a present Nullable the first byte counts what follows, a 01 marker included: "ab" gives 03
  // 01 61 62 and the address 05 01 0A 00 00 01. An absent one is a single 00. The external call
  // entries come before the fetch entries, although the fields are set here the other way round.
  EXPECT_EQ(Written(t), Joined({
                            {"kind 6", "00 00 00 06"},
                            {"22 entries", "16"},
                            {"1 Byte 5", "01 05"},
                            {"2 EndTime", "01 01"},
                            {"3 Elapsed", "01 02"},
                            {"4 ElapsedCpu", "01 03"},
                            {"5 SqlCount", "01 04"},
                            {"6 SqlTime", "01 05"},
                            {"7 ExternalCallCount", "01 08"},
                            {"8 ExternalCallTime", "01 09"},
                            {"9 FetchCount", "01 06"},
                            {"10 FetchTime", "01 07"},
                            {"11 Id", "08 01 02 03 04 05 06 07 08"},
                            {"12 Nullable Ipv4", "05 01 0A 00 00 01"},
                            {"13 Wmonid", "01 FF"},
                            {"14 UserHash", "02 01 2C"},
                            {"15 Nullable String", "03 01 61 62"},
                            {"16 BrowserInfoHash", "01 0B"},
                            {"17 Int16 ErrorCode", "02 01 F4"},
                            {"18 absent", "00"},
                            {"19 Int ServiceHash", "04 FF FF FF FE"},
                            {"20 absent", "00"},
                            {"21 Number 0", "01 00"},
                            {"22 Number 0", "01 00"},
                        }));
}

// An empty client address and an empty GUID are still present Nullables;
// entries 18 to 22 never depend on the slave.
TEST(TransactionTest, ZeroTransactionKeepsPresentNullablesAndFixedTail) {
  Transaction t;
  // No field is set, so the bytes also pin the defaults. A zero Number shrinks to 01 00, but
  // ErrorCode and ServiceHash keep their full width of two and four bytes.
  EXPECT_EQ(Written(t),
            Joined({
                {"kind 6", "00 00 00 06"},
                {"22 entries", "16"},
                {"1 Byte 5", "01 05"},
                {"2..10 zero Numbers", "01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00"},
                {"11 Id", "08 00 00 00 00 00 00 00 00"},
                {"12 Nullable, empty address", "01 01"},
                {"13 Wmonid", "01 00"},
                {"14 UserHash", "01 00"},
                {"15 Nullable empty String", "01 01"},
                {"16 BrowserInfoHash", "01 00"},
                {"17 ErrorCode", "02 00 00"},
                {"18 absent", "00"},
                {"19 ServiceHash", "04 00 00 00 00"},
                {"20 absent", "00"},
                {"21, 22", "01 00 01 00"},
            }));
}

TEST(TransactionTest, IdAbove63BitsKeepsItsBits) {
  Transaction t;
  // This value is above the largest signed 64-bit number and has the bits of -2, so a conversion
  // that clamped it or shortened it like a Number would change the bytes searched for below.
  t.Id = 0xFFFFFFFFFFFFFFFEu;
  const std::string hex = Written(t);
  EXPECT_NE(hex.find("08 FF FF FF FF FF FF FF FE"), std::string::npos) << hex;
}

TEST(TransactionTest, IsARecordInTypedForm) {
  EXPECT_EQ(Transaction().Code(), wire::TypeCode::kRecord);
}

}  // namespace
}  // namespace halvoren::records
