// Tests of the mapping of the "HALVOREN" INI section onto Config, and of the
// write-back of an assigned instance id.
#include "agent/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "support/error_of.h"
#include "utils/ini_document.h"

namespace halvoren::agent {

// Found by argument-dependent lookup, so gtest prints a Config readably.
static void PrintTo(const Config& c, std::ostream* os) {
  *os << "{\"" << c.ServerAddress << "\", " << c.ServerPort << ", " << c.DomainId << ", "
      << c.InstanceId << "}";
}

namespace {

using testing::ErrorOf;

// A parse failure is reported but does not stop the test, since ASSERT macros cannot be used in a
// function that returns a value. The caller then works with an empty document.
utils::IniDocument MustParse(std::string_view text) {
  utils::Result<utils::IniDocument> document = utils::IniDocument::Parse(text);
  EXPECT_TRUE(document.ok()) << document.error();
  return document ? *document : utils::IniDocument();
}

struct MapCase {
  const char* name;
  std::string text;
  // Listed in the order address, port, domain id, instance id. An empty initialiser stands for the
  // defaults, "" and zeros, which is what absent keys map to.
  Config want;
};

// Makes gtest show the escaped INI text of a failing case instead of the raw bytes of the struct.
void PrintTo(const MapCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class MapConfigTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapConfigTest, MapsTheSection) {
  const MapCase& c = GetParam();
  const utils::Result<Config> got = MapConfig(MustParse(c.text));
  // ErrorOf gives nullopt for a success. It must be asserted before got is dereferenced on the
  // next line.
  ASSERT_EQ(ErrorOf(got), std::nullopt);
  EXPECT_EQ(*got, c.want);
}

// The port spans the full int64 range and both ids the int16 range. An inline comment is cut
// before the value is judged, so "inst_id = ; x" is empty and counts as missing rather than as a
// bad integer. Quotes are removed but the blanks inside them stay. Values in other sections are
// not parsed as ids, so the x and y there raise no error.
const MapCase kMapCases[] = {
    {"AllKeys",
     "[HALVOREN]\nserver_address = collector.local\nserver_port = 6600\ndomain_id = 12\n"
     "inst_id = 34\n",
     {"collector.local", 6600, 12, 34}},
    {"SignsAndLimits",
     "[HALVOREN]\nserver_port = -9223372036854775808\ndomain_id = +32767\ninst_id = -32768\n",
     {"", INT64_MIN, 32767, -32768}},
    {"LargestPort", "[HALVOREN]\nserver_port = 9223372036854775807\n", {"", INT64_MAX, 0, 0}},
    {"LeadingZeros", "[HALVOREN]\ndomain_id = 007\n", {"", 0, 7, 0}},
    {"QuotedValues",
     "[HALVOREN]\nserver_address = \" host \"\nserver_port = \"6600\"\n",
     {" host ", 6600, 0, 0}},
    {"InlineComments",
     "[HALVOREN]\nserver_port = 6600 ; default\ninst_id = 3 # assigned\n",
     {"", 6600, 0, 3}},
    {"MissingSection", "[OTHER]\nserver_port = 1\n", {}},
    {"EmptyDocument", "", {}},
    {"SectionNameIsCaseSensitive", "[halvoren]\nserver_port = 1\n", {}},
    {"KeysAreCaseSensitive", "[HALVOREN]\nSERVER_PORT = 1\nInst_Id = 2\n", {}},
    {"MissingKeys", "[HALVOREN]\nserver_address = h\n", {"h", 0, 0, 0}},
    {"EmptyValuesCountAsMissing",
     "[HALVOREN]\nserver_port =\ndomain_id = \"\"\ninst_id = ; x\n",
     {}},
    {"OtherSectionsIgnored",
     "[A]\ninst_id = x\n[HALVOREN]\ninst_id = 5\n[B]\ninst_id = y\n",
     {"", 0, 0, 5}},
    {"LaterDuplicateWins", "[HALVOREN]\ninst_id = 1\ninst_id = 2\n", {"", 0, 0, 2}},
};

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, MapConfigTest, ::testing::ValuesIn(kMapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MapConfigErrorTest, ValuesThatAreNotIntegersOfTheirType) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Malformed text and a well-formed number that does not fit give different messages. The limits
  // come from the key's type: 32768 is one past the int16 maximum and fails for domain_id, though
  // it would fit server_port. A number too long even for 64 bits is still reported as out of
  // range, not as malformed.
  const Case cases[] = {
      {"server_port = abc", "key \"server_port\": value \"abc\" is not an integer"},
      {"server_port = 6600x", "key \"server_port\": value \"6600x\" is not an integer"},
      {"server_port = 1.5", "key \"server_port\": value \"1.5\" is not an integer"},
      {"server_port = 1e3", "key \"server_port\": value \"1e3\" is not an integer"},
      {"server_port = 0x10", "key \"server_port\": value \"0x10\" is not an integer"},
      {"server_port = 6 600", "key \"server_port\": value \"6 600\" is not an integer"},
      {"server_port = +", "key \"server_port\": value \"+\" is not an integer"},
      {"server_port = -", "key \"server_port\": value \"-\" is not an integer"},
      {"server_port = +-1", "key \"server_port\": value \"+-1\" is not an integer"},
      {"server_port = ++1", "key \"server_port\": value \"++1\" is not an integer"},
      {"server_port = 9223372036854775808",
       "key \"server_port\": value \"9223372036854775808\" is out of range "
       "(-9223372036854775808 to 9223372036854775807)"},
      {"domain_id = 32768", "key \"domain_id\": value \"32768\" is out of range (-32768 to 32767)"},
      {"domain_id = -32769",
       "key \"domain_id\": value \"-32769\" is out of range (-32768 to 32767)"},
      {"inst_id = 40000", "key \"inst_id\": value \"40000\" is out of range (-32768 to 32767)"},
      {"inst_id = 99999999999999999999999",
       "key \"inst_id\": value \"99999999999999999999999\" is out of range (-32768 to 32767)"},
      {"inst_id = true", "key \"inst_id\": value \"true\" is not an integer"},
  };
  for (const Case& c : cases) {
    // The case supplies only the key line; the section header is added here, as keys outside it
    // would be ignored.
    EXPECT_EQ(ErrorOf(MapConfig(MustParse("[HALVOREN]\n" + c.text + "\n"))), c.error) << c.text;
  }
}

TEST(SetInstanceIdTest, WritesTheIdForTheNextStart) {
  struct Case {
    std::string text;
    int16_t id;
    std::string want;
  };
  // Three outcomes: an existing value is replaced with its comment kept, a missing key is added to
  // the section, and a missing section is appended. The blank line before a new section appears
  // only when there is text ahead of it, so the empty document starts directly with the header.
  const Case cases[] = {
      {"[HALVOREN]\nserver_port = 6600\ninst_id = 1 ; assigned\n", 42,
       "[HALVOREN]\nserver_port = 6600\ninst_id = 42 ; assigned\n"},
      {"[HALVOREN]\nserver_port = 6600\n", -7, "[HALVOREN]\nserver_port = 6600\ninst_id = -7\n"},
      {"[OTHER]\nk = v\n", 5, "[OTHER]\nk = v\n\n[HALVOREN]\ninst_id = 5\n"},
      {"", -32768, "[HALVOREN]\ninst_id = -32768\n"},
  };
  for (const Case& c : cases) {
    utils::IniDocument document = MustParse(c.text);
    SetInstanceId(document, c.id);
    EXPECT_EQ(document.Text(), c.want);
    // Mapping the edited document again proves that the written text is readable by the code that
    // runs at the next start, down to the lowest int16 value.
    const utils::Result<Config> config = MapConfig(document);
    ASSERT_EQ(ErrorOf(config), std::nullopt);
    EXPECT_EQ(config->InstanceId, c.id);
  }
}

}  // namespace
}  // namespace halvoren::agent
