// Tests of the collector's frames: the layout of what it sends, the session
// answer, and the description of received frames.
#include "collector/frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collector/json_writer.h"
#include "collector/tests/test_util.h"
#include "collector/value_printer.h"

namespace halvoren::collector {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::TextRecord;

// Builds frames and session answers and compares their exact bytes, then turns frame bytes back
// into JSON lines or parsed envelopes. The describer's request cases are themselves made with the
// request builder, so a change of the request layout shows up on both the sending and the reading
// side. Kind byte 1 marks a response, and the other kind bytes used here are read as requests.
TEST(CollectorFramesTest, RequestAndResponseFramesMatchTheLinkLayout) {
  // The leading length counts the flag byte but not itself: flag 1, stream 4, kind 1, request id
  // 4, timeout 4, category 2, method 1 and value 5 make 22, hex 16. The timeout 0fa0 is 4000 and
  // the category 02d2 is 722.
  EXPECT_EQ(HexOf(BuildRequestFrame(1, 1, 722, 1, FromHex("03 00 00 00 05"))),
            "00000016000000000100000000010000"
            "0fa002d20103000000"
            "05");
  EXPECT_EQ(HexOf(BuildResponseFrame(4, 9, 1, FromHex("2c 00 00"))),
            "0000000e0000000004010000000901"
            "2c0000");
  EXPECT_EQ(HexOf(BuildFrame(7, FromHex("aa bb cc"))), "000000080000000007aabbcc");
  EXPECT_EQ(HexOf(BuildFrame(7, {})), "000000050000000007");
}

TEST(CollectorFramesTest, SessionAnswerIsAMapOfTheConfiguredEntries) {
  // A default answer encodes just its result: tag 32, an entry count of 1, the key behind a
  // one-byte length, then tag 12 with the two-byte length 0002 before OK.
  EXPECT_EQ(HexOf(EncodeSessionAnswer({})),
            "32000000010672657375"
            "6c74"
            "1200024f4b");
  SessionAnswer refused{"FAIL", "no licence", 42};
  Bytes bytes = EncodeSessionAnswer(refused);
  JsonWriter json;
  json.BeginObject();
  // WriteEnvelopeValue writes a key together with its value, so an object has to be open around
  // it.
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
  // DescribeFrame takes a body without the length and flag, so the first 4 + 1 bytes of the built
  // frame are dropped.
  auto request = [](uint16_t category, uint8_t method, const Bytes &value) {
    Bytes frame = BuildRequestFrame(3, 3, category, method, value);
    return Bytes(frame.begin() + 5, frame.end());
  };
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
  for (const auto &c : cases) EXPECT_EQ(DescribeFrame("T", 1, c.body), c.json) << c.name;
}

// A request header takes 12 bytes (kind, id, timeout, category, method) and a response header 6
// (kind, id, status). The first input stops at 11 and the second at 5; the last has exactly 6 and
// so leaves an empty value.
TEST(CollectorFramesTest, ParseEnvelopeRefusesShortHeaders) {
  EXPECT_FALSE(ParseEnvelope(FromHex("00 00 00 00 01 00 00 0f a0 00 01")).has_value());
  EXPECT_FALSE(ParseEnvelope(FromHex("01 00 00 00 01")).has_value());
  auto response = ParseEnvelope(FromHex("01 00 00 00 01 04"));
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->is_response);
  EXPECT_EQ(response->status, 4);
  EXPECT_TRUE(response->value.empty());
}

}  // namespace
}  // namespace halvoren::collector
