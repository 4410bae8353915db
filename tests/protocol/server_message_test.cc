// Decode of a received frame's envelope: requests, responses, statuses and
// the lenient reading of short envelopes.
#include "protocol/server_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/types/base/base.h"
#include "support/log_capture.h"
#include "support/wire_values.h"
#include "utils/failure.h"

namespace halvoren::protocol {
namespace {

using ::halvoren::testing::Hex;
using ::halvoren::testing::TypedHex;

// Feeds the bare envelope to Decode, with no frame header in the hex. Stream 5 is the default
// because Responses expects that number back in m.stream.streamId.
TavixServerMessage DecodeHex(const char* payload, uint32_t stream_id = 5) {
  return Decode(NewTavixStream(stream_id, wire::ByteBuffer(Hex(payload))));
}

TEST(ProtocolServerMessage, Responses) {
  struct Case {
    const char* payload;
    uint32_t request_id;
    ResponseStatus status;
    const char* param;  // typed form of the value, or "absent"
  };
  // A response row reads as kind 01, a four-byte big-endian request id, a status byte, then a
  // value with its type code. In the first row 00 00 00 09 gives id 9, 01 gives status 1 and 01 2A
  // is the value. In "01 00 00" two bytes are left for the id, so it reads as 0, and so does the
  // status after it.
  const std::vector<Case> cases = {
      {"01 00 00 00 09 01 01 2A", 9, 1, "01 2A"},
      {"01 00 00 00 09 01 32 00 00 00 00", 9, 1, "32 00 00 00 00"},
      // A value comes only with status 1.
      {"01 00 00 00 01 02 01 2A", 1, 2, "absent"},
      {"01 00 00 00 01 04 13 00 00 00 01 61", 1, 4, "absent"},
      // Status 1 without bytes after it.
      {"01 00 00 00 01 01", 1, 1, "absent"},
      // Short envelopes: missing fields read as zero.
      {"01 00 00 00 07", 7, 0, "absent"},
      {"01 00 00", 0, 0, "absent"},
      {"01", 0, 0, "absent"},
      // 00 is an absent value, not a Null.
      {"01 00 00 00 03 01 00", 3, 1, "absent"},
  };
  for (const Case& c : cases) {
    TavixServerMessage m = DecodeHex(c.payload);
    // The ASSERTs here stop the test before the optional is dereferenced below.
    ASSERT_TRUE(m.isResponse) << c.payload;
    ASSERT_TRUE(m.response.has_value());
    EXPECT_FALSE(m.request.has_value());
    EXPECT_EQ(m.requestId, c.request_id) << c.payload;
    EXPECT_EQ(m.response->StatusCode, c.status) << c.payload;
    EXPECT_EQ(TypedHex(m.response->Param.get()), c.param) << c.payload;
    EXPECT_EQ(m.stream.streamId, 5u);
  }
}

TEST(ProtocolServerMessage, Requests) {
  struct Case {
    const char* payload;
    uint32_t request_id;
    uint32_t timeout;
    CommandCategory category;
    CommandMethod method;
    const char* param;
  };
  // A request row holds the kind, four bytes of id, four of timeout, two of category, one of
  // method, then the value. So 00 00 0F A0 is 4000, 00 78 is 120 and 69 is 105. In the last row
  // the lone AA is half a category: it is dropped and the category reads 0, not 170.
  const std::vector<Case> cases = {
      {"00 00 00 00 2A 00 00 0F A0 00 78 69 00", 42, 4000, 120, 105, "absent"},
      {"00 00 00 00 2A 00 00 0F A0 00 78 69", 42, 4000, 120, 105, "absent"},
      {"00 00 00 00 02 00 00 00 00 01 F4 14 32 00 00 00 01 04 74 78 69 64 04 00 00 00 00 00 00 00 "
       "2A",
       2, 0, 500, 20, "32 00 00 00 01 04 74 78 69 64 04 00 00 00 00 00 00 00 2A"},
      // Any kind other than 01 is a request.
      {"07 00 00 00 03 FF FF FF FF 02 D1 01 00", 3, 0xFFFFFFFF, 721, 1, "absent"},
      // Short and empty envelopes read as zeros.
      {"", 0, 0, 0, 0, "absent"},
      {"00 00 00", 0, 0, 0, 0, "absent"},
      {"00 00 00 00 01 00 00", 1, 0, 0, 0, "absent"},
      {"00 00 00 00 01 00 00 00 01 AA", 1, 1, 0, 0, "absent"},
  };
  for (const Case& c : cases) {
    TavixServerMessage m = DecodeHex(c.payload);
    ASSERT_FALSE(m.isResponse) << c.payload;
    ASSERT_TRUE(m.request.has_value());
    EXPECT_FALSE(m.response.has_value());
    EXPECT_EQ(m.requestId, c.request_id) << c.payload;
    EXPECT_EQ(m.request->Timeout, c.timeout) << c.payload;
    EXPECT_EQ(m.request->Category, c.category) << c.payload;
    EXPECT_EQ(m.request->Method, c.method) << c.payload;
    EXPECT_EQ(TypedHex(m.request->Param.get()), c.param) << c.payload;
  }
}

TEST(ProtocolServerMessage, UnknownTypeCodeInTheValueFails) {
  struct Case {
    const char* payload;
    const char* failure;
  };
  // Leniency covers missing bytes, not a type code the decoder doesn't know. The code is the byte
  // after the method (05) or after status 1 (FF, told as 255).
  const std::vector<Case> cases = {
      {"00 00 00 00 01 00 00 0F A0 00 78 69 05 3F C0 00 00",
       "error to decode tavix protocol packet (type: 5)"},
      {"01 00 00 00 01 01 FF", "error to decode tavix protocol packet (type: 255)"},
  };
  for (const Case& c : cases) {
    // The capture must exist before Decode runs. The comparison after the catch then demands
    // exactly one logged message, with the same text as the exception.
    testing::LogCapture log;
    try {
      DecodeHex(c.payload);
      ADD_FAILURE() << "no failure: " << c.payload;
    } catch (const Failure& f) {
      EXPECT_STREQ(f.what(), c.failure);
    }
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.failure});
  }
}

// Every cut of a valid envelope decodes without reading past its end (the
// sanitizer build checks the reads).
TEST(ProtocolServerMessage, EveryTruncationDecodes) {
  for (const char* full :
       {"00 00 00 00 02 00 00 0F A0 01 F4 14 32 00 00 00 01 04 74 78 69 64 04 00 00 00 00 00 00 "
        "00 2A",
        "01 00 00 00 09 01 2C 00 02 00 01 61 00 00"}) {
    const std::vector<uint8_t> bytes = Hex(full);
    // The range includes both ends: n = 0 is an empty payload and n = bytes.size() the whole
    // envelope. Cuts fall in the fixed fields as well as inside the value, and an exception from
    // any of them would fail the test.
    for (size_t n = 0; n <= bytes.size(); ++n) {
      TavixServerMessage m = Decode(NewTavixStream(1, ::halvoren::testing::BufferOf(bytes, n)));
      // With n = 0 there is no kind byte to read, so even the response envelope decodes as a
      // request.
      EXPECT_EQ(m.isResponse, n > 0 && bytes[0] == 0x01) << n;
    }
  }
}

}  // namespace
}  // namespace halvoren::protocol
