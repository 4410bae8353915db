// Frames and envelopes built by the pure frame functions: the golden bytes of
// each worked example, the request value forms and the request size limit.
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/types/base/base.h"
#include "support/log_capture.h"
#include "support/wire_values.h"
#include "utils/failure.h"

namespace halvoren::protocol {
namespace {

using ::halvoren::testing::Hex;
using ::halvoren::testing::HexOf;

// A frame is a four-byte length, a zero byte, the four-byte stream id and the payload, high byte
// first. The length does not count itself: three payload bytes give 1 + 4 + 3 = 8, an empty
// payload 5.
TEST(ProtocolFrame, WriteFrameGoldenBytes) {
  struct Case {
    uint32_t stream_id;
    const char* payload;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {7, "AA BB CC", "00 00 00 08 00 00 00 00 07 AA BB CC"},
      {1, "", "00 00 00 05 00 00 00 00 01"},
      {0xFFFFFFFF, "01", "00 00 00 06 00 FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    wire::ByteBuffer out;
    AppendFrame(out, c.stream_id, Hex(c.payload));
    EXPECT_EQ(HexOf(out), c.expected) << c.payload;
  }
}

// The length must cover its own frame only. Computed from the whole buffer, the EE byte or the
// first frame would show up in it.
TEST(ProtocolFrame, FramesAppendAfterWhatTheBufferHolds) {
  wire::ByteBuffer out;
  out.AppendU8(0xEE);
  AppendFrame(out, 2, Hex("AA"));
  AppendFrame(out, 3, Hex(""));
  EXPECT_EQ(HexOf(out), "EE 00 00 00 06 00 00 00 00 02 AA 00 00 00 05 00 00 00 00 03");
}

// The shortest frame: its length is 1 and the byte 01 stands where the other frames have 00. No
// stream id follows.
TEST(ProtocolFrame, KeepAliveFrame) {
  EXPECT_EQ(HexOf(std::vector<uint8_t>(kKeepAliveFrame.begin(), kKeepAliveFrame.end())),
            "00 00 00 01 01");
}

// The envelope adds a 12-byte header, in which the stream id appears a second time, and then the
// value. For Int 5 the length is 5 + 12 + 5 = 22, hex 16.
TEST(ProtocolFrame, RequestFrameGoldenBytes) {
  wire::Int five(5);
  wire::Number number(300);  // raw form only
  wire::Pack pack;           // raw form only
  pack.Add(std::make_unique<wire::Byte>(5)).AddAbsent();
  wire::String text("hi");  // both: the typed form wins
  // The same object through a base reference: the form must depend on what the object is, not on
  // the static type of the pointer handed over.
  const wire::RawType& text_as_raw = text;
  struct Case {
    const char* name;
    RequestValue value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"Int 5 (first request)", &five,
       "00 00 00 16 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 02 D2 01 03 00 00 00 05"},
      {"Number, raw form", &number,
       "00 00 00 14 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 02 D2 01 02 01 2C"},
      {"Pack, raw form", &pack,
       "00 00 00 16 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 02 D2 01 04 02 01 05 00"},
      {"String, typed form", &text,
       "00 00 00 18 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 02 D2 01 13 00 00 00 02 68 69"},
      {"String seen as RawType, typed form", &text_as_raw,
       "00 00 00 18 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 02 D2 01 13 00 00 00 02 68 69"},
  };
  for (const Case& c : cases) {
    wire::ByteBuffer out;
    EXPECT_TRUE(AppendRequestFrame(out, 1, CommandAgentData, CommandMethodPutRecord, c.value));
    EXPECT_EQ(HexOf(out), c.expected) << c.name;
  }
}

// Three of the four bytes are unread, so the length is 5 + 12 + 3 = 20, hex 14. The caller's
// buffer is used up by the call and cannot be sent a second time.
TEST(ProtocolFrame, ByteBufferValueSendsItsUnreadBytesAndIsEmptied) {
  wire::ByteBuffer value(Hex("01 02 03 04"));
  value.ReadU8();  // already read: not sent
  wire::ByteBuffer out;
  EXPECT_TRUE(AppendRequestFrame(out, 9, CommandAgentData, CommandMethodPutRawRecord, &value));
  EXPECT_EQ(HexOf(out), "00 00 00 14 00 00 00 00 09 00 00 00 00 09 00 00 0F A0 02 D2 02 02 03 04");
  EXPECT_EQ(value.Size(), 0u);
}

TEST(ProtocolFrame, AbsentValueIsLoggedAndThrownAndAppendsNothing) {
  testing::LogCapture log;
  wire::ByteBuffer out(Hex("AA"));
  // A null pointer with a type is a separate case from a bare nullptr: RequestValue is built from
  // a different argument type, and both must be refused alike.
  const wire::Type* none = nullptr;
  for (RequestValue value : {RequestValue(nullptr), RequestValue(none)}) {
    try {
      (void)AppendRequestFrame(out, 1, CommandAgentData, CommandMethodPutRecord, value);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
      EXPECT_STREQ(f.what(), "protocol request undefined type data");
    }
  }
  EXPECT_EQ(HexOf(out), "AA");
  // One entry for each of the two attempts: the failure is logged once and thrown with the same
  // text.
  EXPECT_EQ(log.Messages(), std::vector<std::string>(2, "protocol request undefined type data"));
}

// The envelope is the 12-byte header plus the value: a raw byte value of
// 8180 bytes makes exactly 8192.
TEST(ProtocolFrame, EnvelopeSizeLimit) {
  struct Case {
    size_t value_size;
    bool sent;
  };
  // 8180 and 8181 sit on either side of the limit, as 12 + 8180 = 8192. An empty value is still
  // sent, and a refusal is reported through the return value, not by an exception.
  for (Case c : {Case{8180, true}, Case{8181, false}, Case{0, true}, Case{20000, false}}) {
    testing::LogCapture log;
    wire::ByteBuffer out(Hex("AA BB"));
    wire::ByteBuffer value(std::vector<uint8_t>(c.value_size, 0x5A));
    const bool appended =
        AppendRequestFrame(out, 3, CommandAgentData, CommandMethodPutRawRecord, &value);
    EXPECT_EQ(appended, c.sent) << c.value_size;
    if (c.sent) {
      // The 2 stands for the AA BB already in the buffer, which the limit must not count.
      ASSERT_EQ(out.Size(), 2 + kFrameHeaderSize + kRequestEnvelopeHeaderSize + c.value_size);
      // The copy starts after those two bytes, so the first number read is the frame length: 5 +
      // 12 + 8180 = 8197 at the limit. The frame may thus be longer than 8192; only the envelope
      // is bounded.
      wire::ByteBuffer frame(out.Data() + 2, out.Size() - 2);
      EXPECT_EQ(frame.ReadU32(), 5 + kRequestEnvelopeHeaderSize + c.value_size);
    } else {
      EXPECT_EQ(HexOf(out), "AA BB");  // nothing appended
    }
    EXPECT_EQ(log.Text(), "") << "the size refusal is not logged";
  }
}

// The typed form's own five bytes count towards the limit: 12 + 5 + 8175 = 8192 is sent, one more
// character is refused.
TEST(ProtocolFrame, TypedValueOverTheLimitIsRefused) {
  // String typed form: 5 + length. 8175 bytes make an 8192-byte envelope.
  for (size_t n : {8175u, 8176u}) {
    wire::String text(std::string(n, 'x'));
    wire::ByteBuffer out;
    const bool appended =
        AppendRequestFrame(out, 1, CommandAgentData, CommandMethodPutRecord, &text);
    if (n == 8175) {
      EXPECT_TRUE(appended);
      EXPECT_EQ(out.Size(), kFrameHeaderSize + 8192);
    } else {
      EXPECT_FALSE(appended);
      EXPECT_EQ(out.Size(), 0u);
    }
  }
}

// The failure only shows while the value is being written, so nothing of the frame may remain in
// the buffer, where it would corrupt the frames appended next.
TEST(ProtocolFrame, ValueThatFailsToWriteLeavesTheBufferAsItWas) {
  // A Nullable inside a Nullable cannot be written.
  wire::Pack pack;
  pack.Add(std::make_unique<wire::Nullable>(
      std::make_unique<wire::Nullable>(std::make_unique<wire::Byte>(1))));
  wire::ByteBuffer out(Hex("AA"));
  EXPECT_THROW((void)AppendRequestFrame(out, 1, CommandAgentData, CommandMethodPutRawRecord, &pack),
               Failure);
  EXPECT_EQ(HexOf(out), "AA");
}

// A response has six bytes before its value: 01, the four-byte request id and the status. The
// empty Strings value takes three bytes, so the length is 5 + 6 + 3 = 14, hex 0E.
TEST(ProtocolFrame, ResponseFrameGoldenBytes) {
  struct Case {
    uint32_t stream_id;
    uint32_t request_id;
    // A function that makes the value, since the initializer list copies its cases into the vector
    // and a std::unique_ptr cannot be copied.
    std::function<wire::TypePtr()> value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {4, 9, [] { return std::make_unique<wire::Strings>(wire::EmptyStrings()); },
       "00 00 00 0E 00 00 00 00 04 01 00 00 00 09 01 2C 00 00"},
      {1, 0x01020304, [] { return std::make_unique<wire::Map>(wire::EmptyMap()); },
       "00 00 00 10 00 00 00 00 01 01 01 02 03 04 01 32 00 00 00 00"},
      {2, 7, [] { return std::make_unique<wire::Null>(); },
       "00 00 00 0C 00 00 00 00 02 01 00 00 00 07 01 00"},
      {3, 7, [] { return std::make_unique<wire::Byte>(0); },
       "00 00 00 0D 00 00 00 00 03 01 00 00 00 07 01 01 00"},
  };
  for (const Case& c : cases) {
    wire::ByteBuffer out;
    AppendResponseFrame(out, c.stream_id, c.request_id, ResponseStatusOk, *c.value());
    EXPECT_EQ(HexOf(out), c.expected);
  }
}

// The value is more than twice as long as a request envelope may be, and the frame is still built
// whole.
TEST(ProtocolFrame, ResponsesHaveNoSizeLimit) {
  wire::String text(std::string(20000, 'x'));
  wire::ByteBuffer out;
  AppendResponseFrame(out, 1, 2, ResponseStatusOk, text);
  EXPECT_EQ(out.Size(), kFrameHeaderSize + 6 + 5 + 20000);
  EXPECT_EQ(HexOf(out.Data(), 4), "00 00 4E 30");  // 20000 + 5 + 11
}

// The expected keys are literal numbers, not computed from the codes, so a changed code or a
// changed way of combining category and method fails here.
TEST(ProtocolFrame, CommandCodesAndHandlerKeys) {
  struct Case {
    CommandCategory category;
    CommandMethod method;
    uint32_t key;
  };
  const std::vector<Case> cases = {
      {CommandAgentConfig, CommandMethodSetApplyPendingTargetGuidExtractionSetting, 30791},
      {CommandAgentConfig, CommandMethodSetApplyPendingTargetUserIdExtractionSetting, 30801},
      {CommandAgentConfig, CommandMethodSetAdvancedConfig, 30822},
      {CommandAgentConfig, CommandMethodGetAgentOwnConf, 30825},
      {CommandAgentConfig, CommandMethodSetPendingAdvanceConfig, 30827},
      {CommandAgentInfo, CommandMethodIsPendingAdvancedAgentOptions, 43550},
      {CommandAgentTextControl, CommandMethodResetTextRecord, 184577},
      {CommandActiveService, CommandMethodDetail, 128020},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestHandlerKey(c.category, c.method), c.key);
}

}  // namespace
}  // namespace halvoren::protocol
