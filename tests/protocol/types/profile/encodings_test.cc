// Exact bytes of the profile encodings: every content's Pack, the entry, the
// record and the two SQL parameter records. Each content's layout is run
// both into wire values (DataType::ContentPack, written by the generic containers) and
// straight into bytes, and the two must agree byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/base/layout.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/out_remote_call.h"
#include "protocol/types/profile/abstract.h"
#include "support/wire_values.h"

namespace halvoren::profile {
namespace {

using ::halvoren::testing::Hex;
using ::halvoren::testing::HexOf;

// Hex bytes with ASCII texts spliced in: Bytes({"0A 04", Ascii("hi")}).
std::vector<uint8_t> Ascii(std::string_view text) { return {text.begin(), text.end()}; }
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<uint8_t> Raw(const wire::RawType& value) {
  wire::ByteBuffer out;
  value.WriteRaw(out);
  return out.Bytes();
}

// The header used by every content case: start 1000, start CPU 5, elapsed
// 200, elapsed CPU -1; index 3, parent 1.
DataType Entry(DataContent content) {
  DataType entry;
  entry.Index = 3;
  entry.ParentIndex = 1;
  entry.StartTime = 1000;
  entry.StartCPU = 5;
  entry.ElapsedTime = 200;
  entry.ElapsedCPU = -1;
  entry.Content = content;
  return entry;
}

std::vector<uint8_t> DirectPack(const DataType& entry) {
  wire::ByteBuffer out;
  std::visit(
      [&](const auto& content) {
        wire::WriteLayout(out, [&](auto& s) { content.Layout(s, entry); });
      },
      entry.Content);
  return out.Bytes();
}

// The entry as the value objects define it: Pack(Byte, Pack(Number, Number),
// content Pack).
wire::Pack EntryPack(const DataType& entry) {
  wire::Pack index;
  index.Add(std::make_unique<wire::Number>(entry.Index));
  index.Add(std::make_unique<wire::Number>(entry.ParentIndex));
  wire::Pack pack;
  pack.Add(std::make_unique<wire::Byte>(entry.Type()));
  pack.Add(std::make_unique<wire::Pack>(std::move(index)));
  pack.Add(std::make_unique<wire::Pack>(entry.ContentPack()));
  return pack;
}

// The SQL case's lists live here, so its views stay valid.
const std::string_view kInlinePieces[] = {"1", "x", ""};
const BoundParam* BoundParams() {
  static const BoundParam* params = [] {
    static BoundParam list[2];
    list[0].Key = "?";
    list[0].SetStringValue("7");
    list[0].StartIndex = 26;
    list[0].EndIndex = 27;
    return list;
  }();
  return params;
}

DBExecute SqlContent() {
  DBExecute sql;
  sql.DBType = records::OutRemoteCallTypeMysql;
  sql.Host = "db";
  sql.Port = 3306;
  sql.Method = 1;
  sql.QueryHash = -2;
  sql.ErrorHash = 5;
  sql.InlineParams = kInlinePieces;
  sql.BoundParams = {BoundParams(), 2};
  return sql;
}

struct ContentCase {
  const char* name;
  DataContent content;
  DataTypeId type;
  std::vector<uint8_t> pack;  // raw form of the content's Pack
};

std::vector<ContentCase> ContentCases() {
  return {
      {"error", Error{2, -129}, DataError,
       // 3 elements: 1000, 5, Pack(Int16 2, Number -129)
       Hex("0E 03 02 03 E8 01 05 07 02 02 00 02 02 FF 7F")},
      {"method", Method{0x12345678, 0}, DataMethod,
       // 7 elements: the four times, name hash, error hash, 0
       Hex("14 07 02 03 E8 01 05 02 00 C8 01 FF 04 12 34 56 78 01 00 01 00")},
      {"external call", ExternalCall{records::OutRemoteCallTypeHTTP, "h", 80, 1, -2, 0}, DataTxCall,
       // 9 elements: times, Nullable(remote call HTTP "h" 80), Byte 12, 1, -2, 0
       Hex("27 09 02 03 E8 01 05 02 00 C8 01 FF"
           " 13 01 06 01 0C 06 01 02 01 68 01 50 01 00 01 00 01 00 01 00"
           " 01 0C 01 01 01 FE 01 00")},
      {"sql", SqlContent(), DataSQLExec,
       Hex("58 0C 02 03 E8 01 05 02 00 C8 01 FF"
           // Nullable(remote call MySQL "db" 3306)
           " 15 01 06 01 18 08 01 02 02 64 62 02 0C EA 01 00 01 00 01 00 01 00"
           // Byte method, Int query hash -2, Number -1, String ""
           " 01 01 04 FF FF FF FE 01 FF 00"
           // inline pieces "1", "x", ""
           " 12 03 05 02 01 31 01 FF 05 02 01 78 01 FF 04 02 00 01 FF"
           // bound params: "?" = "7" (string) at 26..27, then an empty entry
           " 17 02 0B 05 01 3F 01 37 01 01 01 1A 01 1B 09 05 00 00 01 00 01 00 01 00"
           // error hash
           " 01 05")},
      {"sql without parameters", DBExecute{0, "", 0, 0, 0, 0, {&kInlinePieces[2], 1}, {}},
       DataSQLExec,
       Hex("33 0C 02 03 E8 01 05 02 00 C8 01 FF"
           " 12 01 06 01 00 05 01 02 00 01 00 01 00 01 00 01 00 01 00"
           " 01 00 04 00 00 00 00 01 FF 00"
           // one empty inline piece; an empty bound Pack
           " 06 01 04 02 00 01 FF 01 00 01 00")},
      {"fetch", DBFetch{128}, DataSQLFetch,
       // 4 elements: no elapsed CPU
       Hex("0C 04 02 03 E8 01 05 02 00 C8 02 00 80")},
      {"message", Message{"hi"}, DataMessage, Hex("0C 04 02 03 E8 01 05 02 00 C8 02 68 69")},
      {"db message", DBMessage{"ab", 3}, DataDBMessage,
       Hex("13 07 02 03 E8 01 05 02 00 C8 01 FF 01 03 03 01 61 62 01 00")},
      {"db message, empty text: the Nullable is present", DBMessage{"", 3}, DataDBMessage,
       Hex("11 07 02 03 E8 01 05 02 00 C8 01 FF 01 03 01 01 01 00")},
      {"file", File{"f", 2}, DataFile, Hex("0A 04 02 03 E8 01 05 01 02 01 66")},
      {"socket: 7 in place of the elapsed time", Socket{"10.0.0.1", 3306, 50000}, DataSocket,
       Cat({Hex("38 04 02 03 E8 01 05 01 07 2F"),
            Ascii("Socket[addr=10.0.0.1,port=3306,localport=50000]")})},
      {"socket, empty host", Socket{"", 3306, 50000}, DataSocket,
       Cat({Hex("30 04 02 03 E8 01 05 01 07 27"),
            Ascii("Socket[addr=,port=3306,localport=50000]")})},
      {"socket, negative ports", Socket{"h", -1, -20}, DataSocket,
       Cat({Hex("2D 04 02 03 E8 01 05 01 07 24"), Ascii("Socket[addr=h,port=-1,localport=-20]")})},
  };
}

TEST(ProfileContentTest, PackGoldenBytesByBothPaths) {
  for (const ContentCase& c : ContentCases()) {
    const DataType entry = Entry(c.content);
    EXPECT_EQ(entry.Type(), c.type) << c.name;
    EXPECT_EQ(HexOf(Raw(entry.ContentPack())), HexOf(c.pack)) << c.name;
    EXPECT_EQ(HexOf(DirectPack(entry)), HexOf(c.pack)) << c.name;
  }
}

TEST(ProfileContentTest, EntryIsTypeIndexPackAndContentPack) {
  for (const ContentCase& c : ContentCases()) {
    const DataType entry = Entry(c.content);
    std::vector<uint8_t> body = Cat({Hex("03 01"), {c.type}, Hex("05 02 01 03 01 01"), c.pack});
    ASSERT_LT(body.size(), 128u) << c.name;
    std::vector<uint8_t> expected = Cat({{static_cast<uint8_t>(body.size())}, body});
    EXPECT_EQ(HexOf(Raw(entry)), HexOf(expected)) << c.name;
    EXPECT_EQ(HexOf(Raw(EntryPack(entry))), HexOf(expected)) << c.name;
  }
}

TEST(ProfileContentTest, SocketText) {
  EXPECT_EQ((Socket{"10.0.0.1", 3306, 50000}.Text()),
            "Socket[addr=10.0.0.1,port=3306,localport=50000]");
  EXPECT_EQ((Socket{"", 3306, 50000}.Text()), "Socket[addr=,port=3306,localport=50000]");
  EXPECT_EQ((Socket{"h", INT64_MIN, INT64_MAX}.Text()),
            "Socket[addr=h,port=-9223372036854775808,localport=9223372036854775807]");
}

// Texts and lists long enough that every size prefix on the way needs more
// than one byte: both paths must still agree.
TEST(ProfileContentTest, LongContentsTakeWidePrefixesByBothPaths) {
  const std::string long_text(300, 'q');
  std::vector<std::string_view> pieces(70, "12345");
  std::vector<BoundParam> params(40);
  for (size_t i = 0; i < params.size(); i += 2) {
    params[i].Key = "%(name)s";
    params[i].SetNumericValue(1.25);
    params[i].StartIndex = 1000;
    params[i].EndIndex = 1008;
  }
  const DataContent contents[] = {
      ExternalCall{records::OutRemoteCallTypeHTTPS, long_text, 443, INT64_MIN, INT64_MAX, -1},
      DBExecute{records::OutRemoteCallTypePostgreSQL, long_text, 5432, 2, 7, -9, pieces, params},
      Message{long_text},
      DBMessage{long_text, 1},
      File{long_text, 1},
      Socket{long_text, 1, 2},
  };
  for (const DataContent& content : contents) {
    DataType entry = Entry(content);
    entry.StartTime = INT64_MIN;
    entry.ElapsedCPU = INT64_MAX;
    const std::vector<uint8_t> pack = Raw(entry.ContentPack());
    ASSERT_GT(pack.size(), 300u);
    EXPECT_EQ(HexOf(DirectPack(entry)), HexOf(pack)) << int{entry.Type()};
    EXPECT_EQ(HexOf(Raw(entry)), HexOf(Raw(EntryPack(entry)))) << int{entry.Type()};
  }
}

// The remote call inside a content is the record's layout in a Nullable:
// the same bytes as a Nullable holding the record, and the length the
// layout measures.
TEST(ProfileContentTest, RemoteCallMatchesTheRecordInANullable) {
  struct Case {
    records::OutRemoteCallType type;
    std::string host;
    int64_t port;
  };
  const Case cases[] = {
      {records::OutRemoteCallTypeMysql, "db", 3306},
      {records::OutRemoteCallTypeNone, "", 0},
      {200, "h", -1},
      {records::OutRemoteCallTypeHTTP, std::string(200, 'h'), INT64_MAX},
  };
  for (const Case& c : cases) {
    wire::Nullable nullable(std::make_unique<records::OutRemoteCall>(
        records::NewOutRemoteCall(c.type, c.host, c.port)));
    auto layout = [&](auto& s) {
      s.Nullable([&] { records::OutRemoteCallLayout(s, c.type, c.host, c.port); });
    };
    wire::ByteBuffer direct;
    wire::WriteLayout(direct, layout);
    EXPECT_EQ(HexOf(direct), HexOf(Raw(nullable))) << c.host.size();
    EXPECT_EQ(direct.Size(), wire::LayoutLength(layout));
  }
}

TEST(BoundParamTest, RawForm) {
  BoundParam numeric;
  numeric.Key = "%(id)s";
  numeric.SetNumericValue(1000000);
  numeric.StartIndex = 200;
  numeric.EndIndex = 206;
  BoundParam text;
  text.Key = "?";
  text.SetStringValue("it's");
  text.StartIndex = 0;
  text.EndIndex = 1;
  struct Case {
    const char* name;
    BoundParam param;
    std::vector<uint8_t> raw;
  };
  const Case cases[] = {
      {"empty: two empty Strings, Byte 0, two Numbers 0", BoundParam(),
       Hex("09 05 00 00 01 00 01 00 01 00")},
      {"numeric", numeric,
       Cat({Hex("16 05 06"), Ascii("%(id)s"), Hex("05"), Ascii("1e+06"),
            Hex("01 02 02 00 C8 02 00 CE")})},
      {"string", text, Cat({Hex("0E 05 01 3F 04"), Ascii("it's"), Hex("01 01 01 00 01 01")})},
  };
  for (const Case& c : cases) EXPECT_EQ(HexOf(Raw(c.param)), HexOf(c.raw)) << c.name;
}

TEST(BoundParamTest, ValueFollowsTheLastSetter) {
  BoundParam param;
  EXPECT_EQ(param.Value(), "");
  EXPECT_EQ(param.ParamType, BoundParamEmptyType);
  param.SetNumericValue(-0.5);
  EXPECT_EQ(param.Value(), "-0.5");
  EXPECT_EQ(param.ParamType, BoundParamNumericType);
  param.SetStringValue("abc");
  EXPECT_EQ(param.Value(), "abc");
  EXPECT_EQ(param.ParamType, BoundParamStringType);
  // A copy carries its own number text.
  param.SetNumericValue(42);
  const BoundParam copy = param;
  param.SetNumericValue(7);
  EXPECT_EQ(copy.Value(), "42");
}

TEST(InlineBoundParamTest, RawForm) {
  struct Case {
    std::string_view value;
    std::vector<uint8_t> raw;
  };
  const Case cases[] = {
      {"", Hex("04 02 00 01 FF")},
      {"1.5", Cat({Hex("07 02 03"), Ascii("1.5"), Hex("01 FF")})},
      {"x_h5_c_y", Cat({Hex("0C 02 08"), Ascii("x_h5_c_y"), Hex("01 FF")})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexOf(Raw(InlineBoundParam(c.value))), HexOf(c.raw)) << c.value;
  }
}

TEST(DataTest, RecordWithoutEntries) {
  Data data;
  data.Txid = 1;
  data.ServiceHash = -1;
  EXPECT_EQ(HexOf(Raw(data)), "00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 FF FF FF FF 01 00");
}

TEST(DataTest, RecordWithOneEntry) {
  Data data;
  data.Txid = -2;
  data.ServiceHash = 0x01020304;
  data.Profiles.push_back(Entry(Method{0x12345678, 0}));
  EXPECT_EQ(HexOf(Raw(data)),
            "00 00 00 07 03 08 FF FF FF FF FF FF FF FE 04 01 02 03 04"
            " 20 01 1E 03 01 10 05 02 01 03 01 01"
            " 14 07 02 03 E8 01 05 02 00 C8 01 FF 04 12 34 56 78 01 00 01 00");
}

// Many entries: the entries' Pack needs a wide size prefix; the record must
// equal its definition through value objects.
TEST(DataTest, ManyEntriesMatchTheValueObjects) {
  Data data;
  data.Txid = 77;
  data.ServiceHash = 9;
  for (const ContentCase& c : ContentCases()) data.Profiles.push_back(Entry(c.content));
  for (const ContentCase& c : ContentCases()) data.Profiles.push_back(Entry(c.content));

  wire::Pack entries;
  for (const DataType& entry : data.Profiles) {
    entries.Add(std::make_unique<wire::Pack>(EntryPack(entry)));
  }
  wire::Pack record;
  record.Add(std::make_unique<wire::Int64>(data.Txid));
  record.Add(std::make_unique<wire::Int>(data.ServiceHash));
  record.Add(std::make_unique<wire::Pack>(std::move(entries)));
  wire::ByteBuffer expected(Hex("00 00 00 07"));
  record.WriteRawContent(expected);

  const std::vector<uint8_t> bytes = Raw(data);
  ASSERT_GT(bytes.size(), 300u);
  EXPECT_EQ(HexOf(bytes), HexOf(expected));
}

}  // namespace
}  // namespace halvoren::profile
