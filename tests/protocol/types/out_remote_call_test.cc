/*
 * Checks the exact bytes a remote call record is written as, together with its constructor
 * function and the numbers behind its call types. Records are built with NewOutRemoteCall, written
 * into a fresh buffer and compared with hex literals. The content form is checked first; the raw
 * form and the Nullable are then that same content behind a size prefix, so a layout change shows
 * up in all of these tests.
 */
#include "protocol/types/out_remote_call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "support/wire_values.h"

namespace halvoren::records {
namespace {

using ::halvoren::testing::Hex;

std::vector<uint8_t> Content(const OutRemoteCall& call) {
  wire::ByteBuffer out;
  call.WriteRawContent(out);
  return out.Bytes();
}

// Takes the base type so that one helper serves both the record and the Nullable around it. Unlike
// Content, the result starts with the size prefix.
std::vector<uint8_t> Raw(const wire::RawType& value) {
  wire::ByteBuffer out;
  value.WriteRaw(out);
  return out.Bytes();
}

TEST(OutRemoteCallTest, NewOutRemoteCallSetsThreeFieldsAndZeroesTheRest) {
  const OutRemoteCall call = NewOutRemoteCall(OutRemoteCallTypeMysql, "db", 3306);
  EXPECT_EQ(call.CallType, OutRemoteCallTypeMysql);
  EXPECT_EQ(call.Host, "db");
  EXPECT_EQ(call.Port, 3306);
  // These four fields are still written when zero, each as 01 00, which gives the run of four
  // pairs ending most of the expected bytes below.
  EXPECT_EQ(call.RequestHash, 0);
  EXPECT_EQ(call.ReceivedSID, 0);
  EXPECT_EQ(call.ReceiveOID, 0);
  EXPECT_EQ(call.DescriptionHash, 0);
}

TEST(OutRemoteCallTest, ContentGoldenBytes) {
  struct Case {
    OutRemoteCall call;
    const char* content;
  };
  OutRemoteCall all = NewOutRemoteCall(OutRemoteCallTypeHTTPS, "a", -1);
  // The values straddle the one-byte signed range: 1 is written as 01 01, but 128 needs a leading
  // zero byte (02 00 80), and -128 also takes two bytes (02 FF 80).
  all.RequestHash = 1;
  all.ReceivedSID = 128;
  all.ReceiveOID = -128;
  all.DescriptionHash = 1000;
  const Case cases[] = {
      // count 6 | Byte 24 | Nullable(01, Pack: count 2, String "db", Number 5432) | 4 x 0
      {NewOutRemoteCall(OutRemoteCallTypeMysql, "db", 5432),
       "06 01 18 08 01 02 02 64 62 02 15 38 01 00 01 00 01 00 01 00"},
      // empty host, port 0: the Nullable is still present
      {NewOutRemoteCall(OutRemoteCallTypeNone, "", 0),
       "06 01 00 05 01 02 00 01 00 01 00 01 00 01 00 01 00"},
      // a code without a name is carried unchanged
      {NewOutRemoteCall(200, "h", 80), "06 01 C8 06 01 02 01 68 01 50 01 00 01 00 01 00 01 00"},
      {all, "06 01 12 06 01 02 01 61 01 FF 01 01 02 00 80 02 FF 80 02 03 E8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Content(c.call), Hex(c.content)) << c.call.Host;
  }
}

TEST(OutRemoteCallTest, RawFormIsTheSizePrefixedContent) {
  const OutRemoteCall call = NewOutRemoteCall(OutRemoteCallTypePostgreSQL, "db", 5432);
  EXPECT_EQ(Raw(call), Hex("14 06 01 19 08 01 02 02 64 62 02 15 38 01 00 01 00 01 00 01 00"));
}

// A host long enough that both the inner Nullable and the raw form need a
// three-byte size prefix.
TEST(OutRemoteCallTest, LongHostTakesWideSizePrefixes) {
  const std::string host(200, 'h');
  const OutRemoteCall call = NewOutRemoteCall(OutRemoteCallTypeHTTP, host, 443);
  std::vector<uint8_t> expected = Hex("06 01 0C");
  // Nullable: 01 + count 02 + String (FE 00 C8 + 200) + Number (02 01 BB) = 208
  for (uint8_t b : Hex("FE 00 D0 01 02 FE 00 C8")) expected.push_back(b);
  expected.insert(expected.end(), host.begin(), host.end());
  for (uint8_t b : Hex("02 01 BB 01 00 01 00 01 00 01 00")) expected.push_back(b);
  EXPECT_EQ(Content(call), expected);

  std::vector<uint8_t> raw = Hex("FE 00");
  // One byte holds the low part of the size only while the content stays under 256 bytes. Here it
  // is 3 + 3 + 208 + 8 = 222, or DE, and the assertion below pins that.
  raw.push_back(static_cast<uint8_t>(expected.size()));
  raw.insert(raw.end(), expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 222u);
  EXPECT_EQ(Raw(call), raw);
}

// How profile records carry it: inside a Nullable, as 01 and the content.
TEST(OutRemoteCallTest, InsideANullable) {
  wire::Nullable n(
      std::make_unique<OutRemoteCall>(NewOutRemoteCall(OutRemoteCallTypeOracle, "db", 1521)));
  // The leading 15 is 21: the 01 marker plus 20 content bytes. The record's own size prefix, 14 in
  // its raw form, does not appear inside.
  EXPECT_EQ(Raw(n), Hex("15 01 06 01 16 08 01 02 02 64 62 02 05 F1 01 00 01 00 01 00 01 00"));
}

TEST(OutRemoteCallTest, NamedCallTypes) {
  struct Case {
    OutRemoteCallType type;
    int value;
  };
  // The call type goes out as a single byte, so renumbering an entry changes the encoded record.
  const Case cases[] = {
      {OutRemoteCallTypeNone, 0},
      {OutRemoteCallTypeCustom, 11},
      {OutRemoteCallTypeHTTP, 12},
      {OutRemoteCallTypeHTTPS, 18},
      {OutRemoteCallTypeUnkownSQLDatabase, 21},
      {OutRemoteCallTypeOracle, 22},
      {OutRemoteCallTypeDB2, 23},
      {OutRemoteCallTypeMysql, 24},
      {OutRemoteCallTypePostgreSQL, 25},
      {OutRemoteCallTypeCubrid, 26},
      {OutRemoteCallTypeMSSql, 27},
      {OutRemoteCallTypeSoap, 32},
  };
  for (const Case& c : cases) EXPECT_EQ(int{c.type}, c.value);
}

}  // namespace
}  // namespace halvoren::records
