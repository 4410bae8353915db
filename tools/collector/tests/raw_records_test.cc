// Tests of the collector's printer of raw records (method 2): every layout,
// built with the gateway's encoders, SQL statements shown with their
// entries, and malformed, truncated or extended records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/tests/test_util.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"

namespace halvoren::collector {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::RawRecordJson;
using testing::TextRecord;
using testing::TypedRecordJson;

// Raw-form writers for building records by hand.
void Num(int64_t v, wire::ByteBuffer &b) { wire::Number::WriteRawOf(v, b); }
void Str(std::string_view v, wire::ByteBuffer &b) { wire::String::WriteRawOf(v, b); }
// A lone zero byte is a size prefix of 0, an element without content. The entries written this way
// below are printed as null.
void Absent(wire::ByteBuffer &b) { b.AppendU8(0); }

// Writes a nested pack: a size prefix over the whole, the element count, then whatever the
// callback writes. The count is not compared with what the callback does, so a caller that adds or
// drops an element must change the number too.
template <typename F>
void PackOf(size_t count, wire::ByteBuffer &b, F &&elements) {
  wire::SizePrefixScope scope(b);
  wire::WriteSizeByte(count, b);
  elements();
  // The size is known once the elements are written, so the scope is finished last.
  scope.Finish();
}

// Writes one service entry of 20 elements in layout order. The numbers derived from base differ
// from one another, so two swapped fields would show in the JSON.
void ActiveService(int64_t base, wire::ByteBuffer &b) {
  PackOf(20, b, [&] {
    wire::Int::WriteRawOf(-5, b);    // service_hash
    Num(base + 1, b);                // elapsed
    wire::Int64::WriteRawOf(-1, b);  // txid: all 64 bits set
    Num(base + 2, b);                // wmonid
    Num(base + 3, b);                // thread_id
    // An address is an optional element: the present form wraps its content, where the remote call
    // after it is written as absent.
    wire::Nullable::WritePresent(
        b, [](wire::ByteBuffer &o) { wire::Ipv4::WriteContent("10.0.0.1", o); });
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

// The text for ActiveService with base 10: elapsed is 11, running_time 15. The txid is written as
// -1 but printed as unsigned, 2^64 - 1, while service_hash keeps its sign. Changing the base or an
// element above means changing this text.
constexpr std::string_view kActiveServiceJson =
    R"({"service_hash":-5,"elapsed":11,"txid":18446744073709551615,"wmonid":12,"thread_id":13,)"
    R"("client_address":"10.0.0.1","incoming_remote_call":null,"elapsed_cpu":14,)"
    R"("running_data_source_name":"","running_connection_name":"","running_mode":2,)"
    R"("running_hash":-7,"running_time":15,"running_dorvak_oracle_sequence":0,)"
    R"("running_dorvak_oracle_inst_name":"","outgoing_remote_call":null,"sql_count":3,)"
    R"("fetch_count":4,"status_code":200,"start_time":1700000000000})";

// The record's own elements follow the four-byte kind and the count directly, with no size prefix
// around them; the services inside are packs with a prefix of their own.
Bytes ActiveServicesRecord(int count) {
  wire::ByteBuffer b;
  b.AppendU32(5);
  wire::WriteSizeByte(static_cast<uint64_t>(count), b);
  for (int i = 0; i < count; ++i) ActiveService(10, b);
  return b.Bytes();
}

// Kind 6 with its 22 elements. The address is a parameter so that a test can pass a text that is
// not a dotted address.
Bytes TransactionRecord(std::string_view client_address) {
  wire::ByteBuffer b;
  b.AppendU32(6);
  wire::WriteSizeByte(22, b);
  wire::Byte::WriteRawOf(5, b);
  // Nine numbers in layout order, from end_time (1700000000000) to fetch_time (5).
  for (int64_t v : {1700000000000LL, 250LL, 120LL, 3LL, 40LL, 1LL, 90LL, 2LL, 5LL}) Num(v, b);
  wire::Int64::WriteRawOf(42, b);
  wire::Nullable::WritePresent(
      b, [&](wire::ByteBuffer &o) { wire::Ipv4::WriteContent(client_address, o); });
  wire::Number::WriteRawOf(-9, b);  // wmonid (BigNumber)
  Num(77, b);                       // user_hash
  wire::Nullable::WritePresent(b,
                               [](wire::ByteBuffer &o) { wire::String::WriteContent("g-1", o); });
  Num(-88, b);                      // browser_info_hash
  wire::Int16::WriteRawOf(500, b);  // error_code
  Absent(b);
  wire::Int::WriteRawOf(-123456, b);  // service_hash
  Absent(b);
  Num(0, b);
  Num(0, b);
  return b.Bytes();
}

// Kind 7 holds three elements: the txid, the service hash and a pack of entries. An entry is again
// a pack of three: its type, a pair of index and parent index, and the data whose layout depends
// on the type. The second entry names index 0 as its parent, and the first has -1.
Bytes ProfileRecord() {
  wire::ByteBuffer b;
  b.AppendU32(7);
  wire::WriteSizeByte(3, b);
  wire::Int64::WriteRawOf(42, b);
  wire::Int::WriteRawOf(-3, b);
  PackOf(2, b, [&] {
    // a method entry
    PackOf(3, b, [&] {
      // Type 16 selects the method layout of seven numbers, and the entry is printed with the name
      // "method".
      wire::Byte::WriteRawOf(16, b);
      PackOf(2, b, [&] {
        Num(0, b);
        Num(-1, b);
      });
      PackOf(7, b, [&] {
        for (int64_t v : {100, 5, 30, 2, 777, 0, 0}) Num(v, b);
      });
    });
    // an SQL execution with one inline and one bound parameter
    PackOf(3, b, [&] {
      // Type 48 selects the sql_execute layout, whose data has 12 elements.
      wire::Byte::WriteRawOf(48, b);
      PackOf(2, b, [&] {
        Num(1, b);
        Num(0, b);
      });
      PackOf(12, b, [&] {
        for (int64_t v : {110, 6, 10, 1}) Num(v, b);
        // The remote call is a pack of six inside an optional element. WritePresent already
        // supplies the wrapping, so the count is written directly instead of through PackOf; the
        // address inside it is built the same way from host and port.
        wire::Nullable::WritePresent(b, [&](wire::ByteBuffer &o) {
          wire::WriteSizeByte(6, o);
          wire::Byte::WriteRawOf(24, o);
          wire::Nullable::WritePresent(o, [](wire::ByteBuffer &a) {
            wire::WriteSizeByte(2, a);
            Str("db", a);
            Num(3306, a);
          });
          // The four zeros are request_hash, received_sid, receive_oid and description_hash.
          for (int i = 0; i < 4; ++i) Num(0, o);
        });
        wire::Byte::WriteRawOf(1, b);
        // This query hash is the link to the SQL text: a text record with the same hash makes the
        // printer add the statement to this entry.
        wire::Int::WriteRawOf(891568578, b);
        Num(-1, b);
        Str("", b);
        // Parameter lists are packs of packs, even with one parameter. An inline parameter has two
        // elements, the bound one below has five: key, value, type, start and end index.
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
  // Seen SQL texts are kept between calls and shared by the tests in this process. One left over
  // for the profile's query hash would add a "sql" key to the profile case.
  ForgetSqlTexts();
  struct Case {
    std::string name;
    Bytes bytes;
    std::string json;
  };
  // The gc_time and gc_count numbers fill the rest of the record without a size prefix: 01 2c is
  // 300, ff is -1, and 128 needs 00 80. Elements inside packs do have prefixes, so a cpu_time
  // float is 04 and then four big-endian bytes, 3e 80 00 00 being 0.25.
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
       FromHex("00 00 00 0c 04 04 3e 80 00 00 04 00 00 00 00 04 3f 00 00 00 04 "
               "3f 80 00 00"),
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
  for (const auto &c : cases) EXPECT_EQ(RawRecordJson(c.bytes), c.json) << c.name;
}

// Once the SQL text record of a hash has been seen, SQL entries referring to
// it show the statement; texts of other kinds are not taken for SQL.
TEST(CollectorRecordTest, SqlEntriesShowTheirStatementOnceItsTextWasSeen) {
  ForgetSqlTexts();
  // Taken before a text is recorded, this output is the baseline for the method-name check below.
  const std::string without = RawRecordJson(ProfileRecord());
  EXPECT_EQ(without.find(R"("sql":)"), std::string::npos) << without;

  // Text records of hash 891568578 (the profile's query_hash): kind 1, then
  // kind 2.
  TypedRecordJson(FromHex("01 2e 01 35 24 41 c2 00 03 61 62 63"));
  EXPECT_EQ(RawRecordJson(ProfileRecord()), without) << "a method name is no SQL text";
  // The call is made for its side effect, remembering the text. The bytes 35 24 41 c2 are
  // 891568578. Kind 2 has a four-byte length, 00 00 00 03, where kind 1 above has the two bytes 00
  // 03.
  TypedRecordJson(FromHex("01 2e 02 35 24 41 c2 00 00 00 03 61 62 63"));
  const std::string with = RawRecordJson(ProfileRecord());
  // The statement stands beside "data", not inside it: the brace after error_hash closes the data
  // object first.
  EXPECT_NE(with.find(R"("error_hash":0},"sql":"abc"}]})"), std::string::npos) << with;
  // Leaves no text behind for tests that run later in the same process.
  ForgetSqlTexts();
}

TEST(CollectorRecordTest, AnAddressThatWroteNothingIsAnEmptyText) {
  // The name goes in where other records have dotted numbers. The element is still written as
  // present, so the result is an empty string and not null.
  std::string json = RawRecordJson(TransactionRecord("localhost"));
  EXPECT_NE(json.find(R"("client_address":"")"), std::string::npos) << json;
}

TEST(CollectorRecordTest, MalformedRawRecordsNameTheFailingElement) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string json;
  };
  // Index 4 + 1 + 2 skips the four kind bytes, the service count, and the size and count bytes of
  // the first service's pack. That lands on the prefix of service_hash as long as the pack's own
  // size fits in one byte.
  Bytes bad_service = ActiveServicesRecord(1);
  // service_hash is a raw Int (04 + 4 bytes): make its size prefix 03
  bad_service[4 + 1 + 2] = 0x03;
  // A failed decode keeps the input as hex, and the error leads from the outer element to the
  // inner one, as in generations[0]. The kind is left out when fewer than four bytes arrive. The
  // gc_time text needs the longer raw-string delimiter because it contains a parenthesis followed
  // by a quote.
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
       FromHex("00 00 00 0c 04 04 3e 80 00 00 02 00 00 04 3f 00 00 00 04 3f 80 "
               "00 00"),
       R"({"record":"unknown","kind":12,"error":"nice: 2 bytes, expected 4",)"
       R"("hex":"0000000c04043e800000020000043f000000043f800000"})"},
      {"gc generations with a bad prefix", FromHex("00 00 00 13 01 80"),
       R"({"record":"unknown","kind":19,"error":"generations[0]: bad size prefix 0x80","hex":"000000130180"})"},
  };
  for (const auto &c : cases) EXPECT_EQ(RawRecordJson(c.bytes), c.json) << c.name;
  std::string json = RawRecordJson(bad_service);
  // Just the start is compared, because the hex of the whole record follows the error. A raw Int
  // must have exactly four bytes, so a prefix of 3 is refused instead of being read as a shorter
  // number.
  EXPECT_TRUE(json.starts_with(
      R"({"record":"unknown","kind":5,"error":"services[0]: service_hash: 3 bytes, expected 4")"))
      << json;
}

TEST(CollectorRecordTest, EveryTruncationOrExtensionOfARecordFallsBackToHex) {
  // The flag picks the printer: true for typed records, false for raw ones. The gc_time and
  // gc_count kinds do not belong in this list, since their number is simply the rest of the
  // record: 01 2c cut to 01 would still read as 1.
  std::vector<std::pair<bool, Bytes>> records = {
      {false, ActiveServicesRecord(2)},
      {false, TransactionRecord("10.0.0.1")},
      {false, ProfileRecord()},
      {false, FromHex("00 00 00 13 02 10 02 0c 47 65 6e 65 72 61 74 69 6f 6e 20 30 01 05"
                      "   10 02 0c 47 65 6e 65 72 61 74 69 6f 6e 20 31 01 ff")},
      {false, FromHex("00 00 00 0c 04 04 3e 80 00 00 04 00 00 00 00 04 3f 00 "
                      "00 00 04 3f 80 00 00")},
      {true, TextRecord(2, 5, "select 1")},
      {true, TextRecord(9, 5, "user")},
      {true, TextRecord(4, 5, "service")},
      {true, FromHex("00 ce 03 00 00 00 07 07 00 00 0a 07 00 00 01")},
      {true, FromHex("00 67 00 00 00 00 00 00 00 01 01 00 01 00 00 00 01 01 91 "
                     "05 3f c0 00 00")},
  };
  for (const auto &[typed, whole] : records) {
    auto print = [&](const Bytes &bytes) {
      return typed ? TypedRecordJson(bytes) : RawRecordJson(bytes);
    };
    // The whole record has to decode first; otherwise the checks on its cuts would succeed for a
    // record that was unreadable from the start. A failure here ends the test.
    ASSERT_FALSE(print(whole).starts_with(R"({"record":"unknown")")) << print(whole);
    // Cuts after the kind: a record that happens to stay well formed when cut
    // would hide lost data, so every one of them must be refused.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
      std::string json = print(part);
      EXPECT_TRUE(json.starts_with(R"({"record":"unknown")")) << cut << " " << json;
      // The hex must be that of the cut bytes, so what did arrive can still be recovered from the
      // output. For a cut of 0 this is an empty text.
      EXPECT_NE(json.find(R"("hex":")" + HexOf(part) + "\""), std::string::npos) << json;
    }
    Bytes longer = whole;
    // One zero byte could be taken for an empty element, so refusing it shows that the printer
    // checks for bytes left after the last expected element.
    longer.push_back(0);
    EXPECT_TRUE(print(longer).starts_with(R"({"record":"unknown")")) << print(longer);
  }
}

}  // namespace
}  // namespace halvoren::collector
