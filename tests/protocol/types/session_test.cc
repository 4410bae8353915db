#include "protocol/types/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/types/base/base.h"
#include "support/wire_values.h"

namespace halvoren::records {
namespace {

using ::halvoren::testing::Hex;
using ::halvoren::testing::HexOf;
using wire::As;

std::vector<uint8_t> Text(std::string_view text) { return {text.begin(), text.end()}; }

Session Sample() {
  return NewSession(7, -2, "Python", "amd64", "linux", "5.3.0", "10.1.2.3",
                    "/etc/halvoren/agent.ini", 16, "Python");
}

// Writes the session and decodes it back as the data server would.
std::unique_ptr<wire::Map> RoundTrip(const Session& s) {
  wire::ByteBuffer out;
  s.Write(out);
  EXPECT_EQ(out.Data()[0], 0x32) << "a Map in its typed form";
  wire::TypePtr decoded = wire::Decode(out);
  EXPECT_TRUE(out.Empty()) << "trailing bytes after the map";
  if (As<wire::Map>(decoded) == nullptr) {
    ADD_FAILURE() << "not a map";
    return nullptr;
  }
  return std::unique_ptr<wire::Map>(static_cast<wire::Map*>(decoded.release()));
}

// The value under key when it is of kind T; nullopt when it is missing or of
// another kind.
template <typename T>
std::optional<decltype(T::Data)> ValueOf(const wire::Map& m, const char* key) {
  const T* v = As<T>(m.Get(key));
  if (v == nullptr) return std::nullopt;
  return v->Data;
}

std::optional<std::string> Str(const wire::Map& m, const char* key) {
  return ValueOf<wire::String>(m, key);
}

TEST(SessionTest, NewSessionFillsEveryField) {
  const Session s = Sample();
  EXPECT_EQ(s.sid, 7);
  EXPECT_EQ(s.instId, -2);
  EXPECT_EQ(s.name, "Python");
  EXPECT_EQ(s.arch, "amd64");
  EXPECT_EQ(s.os, "linux");
  EXPECT_EQ(s.version, "5.3.0");
  EXPECT_EQ(s.agentLocalIpAddress, "10.1.2.3");
  EXPECT_EQ(s.confFilePath, "/etc/halvoren/agent.ini");
  EXPECT_TRUE(s.defaultConfigMap.Data.empty());
  EXPECT_EQ(s.desc, "");
  EXPECT_EQ(s.process, 16);
  EXPECT_EQ(s.instName, "Python");
  EXPECT_EQ(s.agentProcessKey, "");
  EXPECT_EQ(s.Code(), wire::TypeCode::kMap);
}

TEST(SessionTest, HostNameIsTheSystemsHostName) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(LocalHostName(), std::string(buf));
  EXPECT_EQ(Sample().hostName, std::string(buf));
}

TEST(SessionTest, WritesTheFifteenEntriesWithTheirKinds) {
  Session s = Sample();
  s.hostName = "host-1";
  const auto m = RoundTrip(s);
  ASSERT_NE(m, nullptr);

  std::set<std::string> keys;
  for (const auto& [key, value] : m->Data) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"sid", "inst_id", "desc", "name", "arch", "os",
                                         "language_type", "proc", "version", "defaultConfigMap",
                                         "confFilePath", "hostName", "inst_name",
                                         "agentLocalIpAddress", "agentProcessKey"}));
  EXPECT_EQ(m->Data.size(), 15u);

  EXPECT_EQ(ValueOf<wire::Int16>(*m, "sid"), 7);
  EXPECT_EQ(ValueOf<wire::Int16>(*m, "inst_id"), -2);
  EXPECT_EQ(ValueOf<wire::Int16>(*m, "proc"), 16);
  EXPECT_EQ(ValueOf<wire::Byte>(*m, "language_type"), 3);
  const auto* config = As<wire::Map>(m->Get("defaultConfigMap"));
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(config->Data.empty());
  EXPECT_EQ(ValueOf<wire::SmallString>(*m, "agentLocalIpAddress"), "10.1.2.3");
  EXPECT_EQ(Str(*m, "desc"), "");
  EXPECT_EQ(Str(*m, "name"), "Python");
  EXPECT_EQ(Str(*m, "arch"), "amd64");
  EXPECT_EQ(Str(*m, "os"), "linux");
  EXPECT_EQ(Str(*m, "version"), "5.3.0");
  EXPECT_EQ(Str(*m, "confFilePath"), "/etc/halvoren/agent.ini");
  EXPECT_EQ(Str(*m, "hostName"), "host-1");
  EXPECT_EQ(Str(*m, "inst_name"), "Python");
  EXPECT_EQ(Str(*m, "agentProcessKey"), "");
}

// A host without a name, a connection without a local address: every key is
// still there, with an empty text of its usual kind.
TEST(SessionTest, EmptyTextsAreStillWritten) {
  Session s = NewSession(0, 0, "", "", "", "", "", "", 0, "");
  s.hostName.clear();
  const auto m = RoundTrip(s);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Data.size(), 15u);
  for (const char* key : {"desc", "name", "arch", "os", "version", "confFilePath", "hostName",
                          "inst_name", "agentProcessKey"}) {
    EXPECT_EQ(Str(*m, key), "") << key;
  }
  EXPECT_EQ(ValueOf<wire::SmallString>(*m, "agentLocalIpAddress"), "");
  EXPECT_EQ(ValueOf<wire::Byte>(*m, "language_type"), 3);
  EXPECT_EQ(ValueOf<wire::Int16>(*m, "sid"), 0);
  const auto* config = As<wire::Map>(m->Get("defaultConfigMap"));
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(config->Data.empty());
}

// The exact bytes of two entries, to pin the text kinds down independently of
// the decoder: the address is a SmallString (12, 2-byte length), the empty
// config map is 32 00 00 00 00.
TEST(SessionTest, EntryBytes) {
  wire::ByteBuffer out;
  Sample().Write(out);
  const std::string bytes(reinterpret_cast<const char*>(out.Data()), out.Size());
  const std::string address =
      std::string("\x13", 1) + "agentLocalIpAddress" + std::string("\x12\x00\x08", 3) + "10.1.2.3";
  const std::string config =
      std::string("\x10", 1) + "defaultConfigMap" + std::string("\x32\x00\x00\x00\x00", 5);
  const std::string language = std::string("\x0d", 1) + "language_type" + "\x01\x03";
  EXPECT_NE(bytes.find(address), std::string::npos);
  EXPECT_NE(bytes.find(config), std::string::npos);
  EXPECT_NE(bytes.find(language), std::string::npos);
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x32\x00\x00\x00\x0f", 5));
}

// The whole record, byte for byte: a Map of fifteen entries in the order the
// layout writes them, each a key (its length as 1 byte, its bytes) and a
// typed value.
TEST(SessionTest, GoldenBytes) {
  Session s = Sample();
  s.hostName = "host-1";
  struct Entry {
    const char* key_length;
    std::string_view key;
    const char* value;      // the type code and any length, as hex
    std::string_view text;  // a text value's bytes
  };
  const Entry entries[] = {
      {"03", "sid", "02 00 07", ""},
      {"07", "inst_id", "02 FF FE", ""},
      {"04", "desc", "13 00 00 00 00", ""},
      {"04", "name", "13 00 00 00 06", "Python"},
      {"04", "arch", "13 00 00 00 05", "amd64"},
      {"02", "os", "13 00 00 00 05", "linux"},
      {"0D", "language_type", "01 03", ""},
      {"04", "proc", "02 00 10", ""},
      {"07", "version", "13 00 00 00 05", "5.3.0"},
      {"10", "defaultConfigMap", "32 00 00 00 00", ""},
      {"0C", "confFilePath", "13 00 00 00 17", "/etc/halvoren/agent.ini"},
      {"08", "hostName", "13 00 00 00 06", "host-1"},
      {"09", "inst_name", "13 00 00 00 06", "Python"},
      {"13", "agentLocalIpAddress", "12 00 08", "10.1.2.3"},
      {"0F", "agentProcessKey", "13 00 00 00 00", ""},
  };
  std::vector<uint8_t> expected = Hex("32 00 00 00 0F");
  for (const Entry& e : entries) {
    for (const std::vector<uint8_t>& piece :
         {Hex(e.key_length), Text(e.key), Hex(e.value), Text(e.text)}) {
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
  }
  wire::ByteBuffer out;
  s.Write(out);
  EXPECT_EQ(HexOf(out), HexOf(expected));
}

}  // namespace
}  // namespace halvoren::records
