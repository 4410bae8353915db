/*
 * Checks framed messages byte for byte against a hand-written frame or the slave link's encoder,
 * and which marks and transaction ids are accepted.
 */
#include "load_message.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/slave_link.h"

namespace halvoren::bench {
namespace {

using agent::EncodeSlaveMessage;
using namespace std::string_literals;

TEST(LoadMessageTest, HandshakeIsTheSlaveClientsMessage) {
  // The s suffix keeps the zero bytes of the length, where a plain C string would end. That
  // length, 0x18, is the 24 bytes of the JSON with a four-digit pid.
  EXPECT_EQ(HandshakeMessage(4711),
            "\x08halvoren\x00\x00\x00\x18"s
            R"({"version":1,"pid":4711})");
}

TEST(LoadMessageTest, RefusesAMarkThatIsNotDigitsOrNotFound) {
  const std::string param = R"({"transaction":{"txid":999},"profiler":{"txid":999}})";
  // The first three fail the digit check; "12345" passes it but is nowhere in the parameter.
  for (const char* mark : {"", "99x", "-99", "12345"}) {
    EXPECT_FALSE(TxidMessage::Create("end_transaction", param, mark).has_value()) << mark;
  }
}

TEST(LoadMessageTest, WritesTheTxidAtEveryPlaceOfTheMark) {
  const std::string param =
      R"({"transaction":{"txid":999999,"elapsed":999999},"profiler":{"txid":999999}})";
  const auto message = TxidMessage::Create("end_transaction", param, "999999");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->width(), 6u);
  EXPECT_EQ(message->places(), 3u);
  EXPECT_EQ(message->size(), EncodeSlaveMessage("end_transaction", param).size());

  // Text already in out shifts both messages, so offsets must count from where each append begins.
  std::string out = "before";
  message->AppendTo(out, 123456);
  message->AppendTo(out, 100001);
  EXPECT_EQ(out, "before"s +
                     EncodeSlaveMessage("end_transaction",
                                        R"({"transaction":{"txid":123456,"elapsed":123456},)"
                                        R"("profiler":{"txid":123456}})") +
                     EncodeSlaveMessage("end_transaction",
                                        R"({"transaction":{"txid":100001,"elapsed":100001},)"
                                        R"("profiler":{"txid":100001}})"));
}

TEST(LoadMessageTest, OnlyTxidsOfTheMarksWidthFit) {
  const auto message = TxidMessage::Create("end_transaction", R"({"txid":9999})", "9999");
  ASSERT_TRUE(message.has_value());
  struct Case {
    uint64_t txid;
    bool fits;
  };
  // Both ends of the four-digit range and their outer neighbours; 0 counts as one digit.
  const Case cases[] = {{1000, true}, {9999, true}, {999, false}, {10000, false}, {0, false}};
  for (const Case& c : cases) EXPECT_EQ(message->Fits(c.txid), c.fits) << c.txid;
}

}  // namespace
}  // namespace halvoren::bench
