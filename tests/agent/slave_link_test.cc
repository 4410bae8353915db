// The slave link without a socket: the message codec and the incremental
// decoder, fed byte strings cut at every point.
#include "agent/slave_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/slave_limits.h"

namespace halvoren::agent {
namespace {

using namespace std::string_literals;
using Kind = SlaveLinkDecoder::EventKind;

TEST(SlaveLinkMessage, ActiveDetailIsTheFortyThreeBytesOfTheLinkFormat) {
  // The explicit count of 18 is needed because the length field holds zero bytes, at which a plain
  // C string would end: 1 byte for the name's length, 13 for the name, 4 for the parameter's
  // length. The first literal is kept apart because a hex escape takes every hex digit that
  // follows it, and the name begins with one.
  std::string expected(
      "\x0d"
      "active_detail"
      "\x00\x00\x00\x19",
      18);
  // These are 25 bytes, the 0x19 of the length field, so the whole message is 18 + 25 = 43.
  expected += R"({"txid":5,"request_id":9})";
  std::string got = EncodeSlaveMessage("active_detail", R"({"txid":5,"request_id":9})");
  EXPECT_EQ(got.size(), 43u);
  EXPECT_EQ(got, expected);
}

TEST(SlaveLinkMessage, FramesNameAndBigEndianLength) {
  struct Case {
    std::string name;
    std::string param;
    std::string expected;
  };
  // The long parameters make the byte order visible: 300 is 0x012c and must end in 01 2c, while
  // 70000 is 0x00011170 and needs a third byte. The s suffix keeps the embedded zeros that a
  // conversion from a char pointer would drop.
  const Case cases[] = {
      {"active_detail", R"({"txid":5,"request_id":9})",
       "\x0d"
       "active_detail"
       "\x00\x00\x00\x19"s
       R"({"txid":5,"request_id":9})"},
      {"start_transaction", "", "\x11start_transaction\x00\x00\x00\x00"s},
      {"x", std::string(300, 'a'), "\x01x\x00\x00\x01\x2c"s + std::string(300, 'a')},
      {"y", std::string(70000, 'b'), "\x01y\x00\x01\x11\x70"s + std::string(70000, 'b')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeSlaveMessage(c.name, c.param), c.expected) << c.name;
  }
}

// Small limits, so that over-long parameters are cheap to write.
constexpr SlaveLinkDecoder::Limits kTestLimits{.handshake_param = 40, .command_param = 64};

// What the decoder reports for `pieces` fed one after another, as text: one
// word per event, the parameter's bytes gathered between its length and its
// end. Fails the test if the decoder takes more than it is given or reports
// bytes that are not the ones it took.
std::string Transcript(SlaveLinkDecoder& decoder, const std::vector<std::string>& pieces) {
  // Both strings last for one call only. A parameter split over two calls would show just its
  // later bytes at its end.
  std::string out;
  std::string param;
  for (const std::string& piece : pieces) {
    std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    // The bound keeps a decoder that takes nothing and never asks for more from hanging the test.
    for (int guard = 0; guard < 100000; ++guard) {
      size_t used = 0;
      const SlaveLinkDecoder::Event e = decoder.Next(input, used);
      // The subspan call further down is defined only while this holds.
      EXPECT_LE(used, input.size());
      if (e.kind == Kind::kParamBytes) {
        // The reported bytes are a view into the input, not a copy, and must end exactly where the
        // decoder stopped taking. Comparing pointers rather than contents catches a view at the
        // wrong offset.
        EXPECT_EQ(e.bytes.data() + e.bytes.size(), input.data() + used);
        param.append(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size());
      }
      input = input.subspan(used);
      switch (e.kind) {
        case Kind::kNeedMore:
          // The decoder may ask for more only after taking the whole piece, so the caller never
          // has to keep a partial name or length and present it again.
          EXPECT_TRUE(input.empty());
          break;
        case Kind::kEmptyName:
          // Events that end the link return at once without the trailing dots, so an expected
          // string also says whether the link was still open when the input ran out.
          return out + "empty";
        case Kind::kNotHandshake:
          return out + "not-handshake";
        case Kind::kParamTooLong:
          return out + "too-long(" + std::to_string(e.length) + ">" + std::to_string(e.limit) + ")";
        case Kind::kHandshake:
          out += "handshake ";
          break;
        case Kind::kCommand:
          // A name that matches no command still yields an index into the table, and its entry
          // prints as "unknown".
          out += std::string(command::kCommands[e.command].counter_key) + " ";
          break;
        case Kind::kParamLength:
          out += "[" + std::to_string(e.length) + "]";
          param.clear();
          break;
        case Kind::kParamBytes:
          break;
        case Kind::kParamEnd:
          // Printing the parameter only here makes the text independent of how many pieces it came
          // in. An empty one prints as "[0]; ".
          out += param + "; ";
          break;
      }
      // The breaks above leave only the switch; this one moves on to the next piece.
      if (e.kind == Kind::kNeedMore) break;
    }
  }
  return out + "...";
}

// Decoder input is built with the real encoder, which the tests above hold to literal bytes.
std::string Message(std::string_view name, std::string_view param) {
  return EncodeSlaveMessage(name, param);
}

// The parameter is 21 bytes, the [21] in the transcripts, and fits the test limit of 40.
const std::string kHandshake = Message("halvoren", R"({"version":1,"pid":9})");

struct DecodeCase {
  const char* what;
  std::string bytes;
  std::string expected;
};

// Cuts are counted from the framing: "record_text" takes 1 + 11 + 4 = 16 bytes before its
// parameter, so the first 17 hold one byte of "{}". That byte is missing from the expected text
// because the parameter's end never comes. A second "halvoren" after the handshake counts as an
// unknown command.
std::vector<DecodeCase> DecodeCases() {
  return {
      {"a handshake then commands",
       kHandshake + Message("start_transaction", "{}") + Message("end_transaction", "[1,2]") +
           Message("record_text", ""),
       R"(handshake [21]{"version":1,"pid":9}; start_transaction [2]{}; )"
       "end_transaction [5][1,2]; record_text [0]; ..."},
      {"another first name: its parameter is not read", Message("record_text", "{}"),
       "not-handshake"},
      {"a handshake name in other letter case", Message("Halvoren", "{}"), "not-handshake"},
      {"a first name longer than any known one", Message(std::string(255, 'h'), "{}"),
       "not-handshake"},
      {"a name length of 0 first", "\x00"s + kHandshake, "empty"},
      {"a name length of 0 after the handshake", kHandshake + "\x00"s + Message("record_text", ""),
       R"(handshake [21]{"version":1,"pid":9}; empty)"},
      {"unknown and misspelt names: their parameters still decode",
       kHandshake + Message("Record_text", "{}") + Message("halvoren", "x") +
           Message(std::string(255, 'r'), "yz"),
       R"(handshake [21]{"version":1,"pid":9}; unknown [2]{}; unknown [1]x; unknown [2]yz; ...)"},
      {"a known name as the prefix of a longer one",
       kHandshake + Message("start_transaction_", "{}"),
       R"(handshake [21]{"version":1,"pid":9}; unknown [2]{}; ...)"},
      {"a handshake parameter at its limit", Message("halvoren", std::string(40, ' ')),
       "handshake [40]" + std::string(40, ' ') + "; ..."},
      {"a handshake parameter over its limit", Message("halvoren", std::string(41, ' ')),
       "handshake too-long(41>40)"},
      {"a command parameter at its limit",
       kHandshake + Message("record_text", std::string(64, 'a')),
       R"(handshake [21]{"version":1,"pid":9}; record_text [64])" + std::string(64, 'a') + "; ..."},
      {"a command parameter over its limit",
       kHandshake + Message("record_text", std::string(65, 'a')),
       R"(handshake [21]{"version":1,"pid":9}; record_text too-long(65>64))"},
      {"the largest length the field can hold", kHandshake + "\x0brecord_text\xff\xff\xff\xff"s,
       R"(handshake [21]{"version":1,"pid":9}; record_text too-long(4294967295>64))"},
      {"a message cut in its parameter", kHandshake + Message("record_text", "{}").substr(0, 17),
       R"(handshake [21]{"version":1,"pid":9}; record_text [2]...)"},
      {"a message cut in its length", kHandshake + "\x0brecord_text\x00\x00"s,
       R"(handshake [21]{"version":1,"pid":9}; record_text ...)"},
      {"a message cut in its name", kHandshake + "\x0brecord"s,
       R"(handshake [21]{"version":1,"pid":9}; ...)"},
      {"nothing", "", "..."},
  };
}

TEST(SlaveLinkDecoder, DecodesEveryCaseWhole) {
  for (const DecodeCase& c : DecodeCases()) {
    // A decoder carries its state from call to call, so each case needs a new one.
    SlaveLinkDecoder decoder(kTestLimits);
    EXPECT_EQ(Transcript(decoder, {c.bytes}), c.expected) << c.what;
  }
}

// The bytes may arrive cut anywhere: every cut into two pieces, and one byte
// at a time, decode the same.
TEST(SlaveLinkDecoder, DecodesTheSameWhereverTheBytesAreCut) {
  for (const DecodeCase& c : DecodeCases()) {
    // Running up to and including the size makes the first or last piece empty at the extremes, so
    // the decoder must also cope with a call that brings no bytes.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SlaveLinkDecoder decoder(kTestLimits);
      EXPECT_EQ(Transcript(decoder, {c.bytes.substr(0, cut), c.bytes.substr(cut)}), c.expected)
          << c.what << ", cut at " << cut;
    }
    std::vector<std::string> bytes;
    // The count-and-char form makes a one-byte string even for a zero byte. Here each length field
    // is spread over four pieces, which a single cut cannot do.
    for (char b : c.bytes) bytes.emplace_back(1, b);
    SlaveLinkDecoder decoder(kTestLimits);
    EXPECT_EQ(Transcript(decoder, bytes), c.expected) << c.what << ", byte by byte";
  }
}

// After an event that ends the link the decoder takes nothing more: what
// follows is not the slave's to send.
TEST(SlaveLinkDecoder, StopsAfterAnEventThatEndsTheLink) {
  const struct {
    std::string bytes;
    Kind stop;
  } cases[] = {
      {Message("record_text", "{}"), Kind::kNotHandshake},
      {"\x00"s + kHandshake, Kind::kEmptyName},
      {Message("halvoren", std::string(41, ' ')), Kind::kParamTooLong},
  };
  for (const auto& c : cases) {
    SlaveLinkDecoder decoder(kTestLimits);
    std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                   c.bytes.size());
    SlaveLinkDecoder::Event e;
    size_t used = 0;
    do {
      e = decoder.Next(input, used);
      input = input.subspan(used);
    } while (e.kind != c.stop && e.kind != Kind::kNeedMore);
    ASSERT_EQ(e.kind, c.stop);
    const size_t left = input.size();
    for (int i = 0; i < 3; ++i) {
      // The final event repeats on each further call and takes no bytes, even with input left
      // over.
      EXPECT_EQ(decoder.Next(input, used).kind, c.stop);
      EXPECT_EQ(used, 0u);
    }
    EXPECT_EQ(input.size(), left);
  }
}

// The gateway's own limits: the handshake's parameter is bounded tighter
// than a command's.
TEST(SlaveLinkDecoder, TheGatewayLimitsApplyToHandshakeAndCommands) {
  // The values go by position: the handshake's limit first, then the command's.
  SlaveLinkDecoder decoder({kMaxHandshakeParamLength, kMaxParamLength});
  std::string bytes = Message("halvoren", std::string(kMaxHandshakeParamLength, ' '));
  bytes += "\x0brecord_text"s;
  // One over the limit is enough, and no parameter bytes follow, because the decoder refuses on
  // the length alone.
  const uint32_t over = kMaxParamLength + 1;
  // Each cast keeps the low 8 bits of its shift, giving the length with its highest byte first.
  bytes += std::string{static_cast<char>(over >> 24), static_cast<char>(over >> 16),
                       static_cast<char>(over >> 8), static_cast<char>(over)};
  EXPECT_EQ(Transcript(decoder, {bytes}),
            "handshake [4096]" + std::string(kMaxHandshakeParamLength, ' ') + "; record_text " +
                "too-long(" + std::to_string(over) + ">" + std::to_string(kMaxParamLength) + ")");
  SlaveLinkDecoder refused({kMaxHandshakeParamLength, kMaxParamLength});
  EXPECT_EQ(
      Transcript(refused, {Message("halvoren", std::string(kMaxHandshakeParamLength + 1, ' '))}),
      "handshake too-long(4097>4096)");
}

// A caller may take a parameter's bytes past the decoder (straight from its
// stream into its own buffer); the decoder then goes on after them.
TEST(SlaveLinkDecoder, AParameterTakenPastTheDecoderEndsWhereItSays) {
  SlaveLinkDecoder decoder(kTestLimits);
  // The first 16 bytes are the whole framing of "record_text" and none of its 10 parameter bytes.
  const std::string head = kHandshake + Message("record_text", "0123456789").substr(0, 16);
  EXPECT_EQ(Transcript(decoder, {head}),
            R"(handshake [21]{"version":1,"pid":9}; record_text [10]...)");
  EXPECT_EQ(decoder.ParamRemaining(), 10u);
  decoder.SkipParam(4);
  EXPECT_EQ(decoder.ParamRemaining(), 6u);
  // Nothing remains now, but the end of the parameter has not been reported yet.
  decoder.SkipParam(6);
  // The expected text opens with "; " because the next call first reports that pending end, with
  // no bytes gathered, before decoding the new message.
  EXPECT_EQ(Transcript(decoder, {Message("end_transaction", "{}")}),
            "; end_transaction [2]{}; ...");
  EXPECT_TRUE(decoder.HandshakeDone());
}

}  // namespace
}  // namespace halvoren::agent
