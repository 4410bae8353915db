// Tests of IniDocument: parsing, byte-exact round trips, minimal edits by
// Set, and atomic saving (permissions, symbolic links, failures).
#include "utils/ini_document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "support/temp_dir.h"

namespace halvoren::utils {
namespace {

using testing::ErrorOf;
using testing::ReadFile;
using testing::WriteFile;

// Exercises IniDocument from text in to text out. Table-driven cases parse a string and compare
// one lookup, or apply one Set and compare the complete resulting text, while the file tests load
// and save inside a temporary directory that belongs to the running test. MustParse feeds the
// text-based tests: a parse error is recorded as a failure and an empty document is returned, so
// the test goes on to its other checks. Because whole strings are compared, a single byte changed
// outside the edited value is enough to fail.
IniDocument MustParse(std::string_view text) {
  Result<IniDocument> document = IniDocument::Parse(text);
  EXPECT_TRUE(document.ok()) << document.error();
  return document ? *document : IniDocument();
}

// A want of nullopt means the key is absent, while an empty string means the key is present with
// an empty value; the two must stay distinct.
struct GetCase {
  const char* name;
  std::string text;
  std::string section;
  std::string key;
  std::optional<std::string> want;
};

// GoogleTest finds this by argument-dependent lookup. PrintToString escapes control characters, so
// a stray \r or tab in a failing text is visible in the message.
void PrintTo(const GetCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class IniGetTest : public ::testing::TestWithParam<GetCase> {};

TEST_P(IniGetTest, ReadsTheValue) {
  const GetCase& c = GetParam();
  const IniDocument document = MustParse(c.text);
  EXPECT_EQ(document.Get(c.section, c.key), c.want);
}

// A ; or # starts a comment only after whitespace or a closing quote: "v ; note" reads as v, but
// "a;b" stays whole. Quotes are stripped only when the closing quote ends the value, followed by
// nothing or by a comment. So "a"b" reads as a"b, because the middle quote is followed by b, while
// "a" b keeps both of its quotes as plain text. When a key repeats, even across repeated section
// headers, the last line wins.
const GetCase kGetCases[] = {
    {"Plain", "[HALVOREN]\nserver_address = 10.0.0.1\n", "HALVOREN", "server_address", "10.0.0.1"},
    {"NoSpaces", "[s]\nk=v\n", "s", "k", "v"},
    {"WhitespaceTrimmed", "[s]\n \t k \t =  \t a b \t \n", "s", "k", "a b"},
    {"EmptyValue", "[s]\nk =\n", "s", "k", ""},
    {"EmptyValueWithComment", "[s]\nk = ; note\n", "s", "k", ""},
    {"InlineSemicolonComment", "[s]\nk = v ; note\n", "s", "k", "v"},
    {"InlineHashComment", "[s]\nk = v\t# note\n", "s", "k", "v"},
    {"HashWithoutSpaceIsValue", "[s]\nk = a#b\n", "s", "k", "a#b"},
    {"SemicolonWithoutSpaceIsValue", "[s]\nk = a;b\n", "s", "k", "a;b"},
    {"EqualsInValue", "[s]\nk = a=b\n", "s", "k", "a=b"},
    {"DoubleQuoted", "[s]\nk = \"  a # b ; c \"\n", "s", "k", "  a # b ; c "},
    {"BackQuoted", "[s]\nk = `x \"y\"`\n", "s", "k", "x \"y\""},
    {"QuotedThenComment", "[s]\nk = \"a\" ; c\n", "s", "k", "a"},
    {"QuotedThenHashDirectly", "[s]\nk = \"a\"#c\n", "s", "k", "a"},
    {"QuoteInsideQuoted", "[s]\nk = \"a\"b\"\n", "s", "k", "a\"b"},
    {"EmptyQuoted", "[s]\nk = \"\"\n", "s", "k", ""},
    {"UnclosedQuoteIsValue", "[s]\nk = \"abc\n", "s", "k", "\"abc"},
    {"QuoteFollowedByTextIsValue", "[s]\nk = \"a\" b\n", "s", "k", "\"a\" b"},
    {"MismatchedQuotesAreValue", "[s]\nk = \"a`\n", "s", "k", "\"a`"},
    {"DefaultSection", "top = 1\n[s]\nk = 2\n", "", "top", "1"},
    {"DefaultKeyNotInSection", "top = 1\n[s]\nk = 2\n", "s", "top", std::nullopt},
    {"SectionNamesCaseSensitive", "[HALVOREN]\nk = 1\n", "halvoren", "k", std::nullopt},
    {"KeyNamesCaseSensitive", "[s]\nK = 1\n", "s", "k", std::nullopt},
    {"SectionNameTrimmed", "[ s ] ; header comment\nk = 1\n", "s", "k", "1"},
    {"LaterDuplicateWins", "[s]\nk = 1\nk = 2\n", "s", "k", "2"},
    {"RepeatedSectionsMerge", "[s]\nk = 1\n[t]\nk = 5\n[s]\nk = 3\n", "s", "k", "3"},
    {"CrLf", "[s]\r\nk = v\r\n", "s", "k", "v"},
    {"ByteOrderMark", "\xEF\xBB\xBF[s]\nk = v\n", "s", "k", "v"},
    {"NoFinalNewline", "[s]\nk = v", "s", "k", "v"},
    {"CommentLines", "; k = 1\n# k = 2\n[s]\n  ; k = 3\nk = 4\n", "s", "k", "4"},
    {"MissingKey", "[s]\nk = 1\n", "s", "x", std::nullopt},
    {"MissingSection", "[s]\nk = 1\n", "t", "k", std::nullopt},
};

// The generator turns the case's name into the test's suffix, so names in the table must be unique
// and hold just letters, digits or underscores; GoogleTest aborts on duplicates.
INSTANTIATE_TEST_SUITE_P(Cases, IniGetTest, ::testing::ValuesIn(kGetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IniSectionTest, ListsKeysInFirstAppearanceOrderWithLastValues) {
  const IniDocument document =
      MustParse("top = 0\n[s]\na = 1\nb = 2\n[t]\nx = 9\n[s]\nc = 3\na = 4\n[empty]\n");
  const IniSection* s = document.Section("s");
  // A fatal check, because the lines below dereference the pointer.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name(), "s");
  // Key a keeps the first place it earned in the first [s] block but carries 4 from the second
  // block; c, first seen in that second block, comes last.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "4"}, {"b", "2"}, {"c", "3"}};
  EXPECT_EQ(s->entries(), want);
  EXPECT_EQ(s->Get("b"), "2");
  EXPECT_EQ(s->Get("z"), std::nullopt);

  // A header with no keys still makes a section, so the result is a non-null pointer to an empty
  // list, unlike the null for a name that never appears.
  const IniSection* empty = document.Section("empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->entries().empty());
  ASSERT_NE(document.Section(""), nullptr);
  EXPECT_EQ(document.Section("")->Get("top"), "0");
  EXPECT_EQ(document.Section("missing"), nullptr);
  // The default section exists only when a key stands before the first header; a text that opens
  // with a header has none.
  EXPECT_EQ(MustParse("[s]\n").Section(""), nullptr);
}

TEST(IniParseTest, MalformedLinesNameTheirLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"garbage", "line 1: \"garbage\" is neither a [section] header nor a key = value line"},
      {"[s]\nk = 1\n  garbage  \n",
       "line 3: \"  garbage  \" is neither a [section] header nor a key = value line"},
      {"[s\nk = 1\n", "line 1: \"[s\" has no closing \"]\""},
      {"; ok\n[]\n", "line 2: \"[]\" has an empty section name"},
      {"[s] x\n", "line 1: \"[s] x\" has text after the section header"},
      {"[s]\n = v\n", "line 2: \" = v\" has no key before \"=\""},
      {"[s]\r\nk: v\r\n", "line 2: \"k: v\" is neither a [section] header nor a key = value line"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(IniDocument::Parse(c.text)), c.error) << c.text;
  }
}

TEST(IniRoundTripTest, UnchangedDocumentKeepsEveryByte) {
  // The texts mix what a rewrite from parsed values would lose: tabs, odd spacing, back quotes,
  // comments, a byte order mark, CRLF endings, overridden duplicates and a last line without a
  // newline.
  const std::string texts[] = {
      "",
      "\n\n",
      "[HALVOREN]\nserver_address = 127.0.0.1\nserver_port = 6600\ndomain_id = 1\ninst_id = 2\n",
      "; header\n\n  [ s ]   ; c\n\tk\t=\t\"v # x\"   # c\nk2=v2",
      "[a]\r\nx = 1\r\n\r\n[b]\r\ny = 2",
      "\xEF\xBB\xBF"
      "top = 1\n[s]\nk = `q`\n",
      "[s]\nk = 1\nk = 2\n[s]\nk = 3\n",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(MustParse(text).Text(), text);
  }
}

// Here want is the whole document after the edit, not just the line that changed.
struct SetCase {
  const char* name;
  std::string text;
  std::string section;
  std::string key;
  std::string value;
  std::string want;
};

void PrintTo(const SetCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text) << " [" << c.section << "] " << c.key << " = "
      << ::testing::PrintToString(c.value);
}

class IniSetTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(IniSetTest, ChangesOnlyWhatItMust) {
  const SetCase& c = GetParam();
  IniDocument document = MustParse(c.text);
  // Fatal, since the comparisons below mean nothing if the edit was refused.
  ASSERT_TRUE(document.Set(c.section, c.key, c.value));
  EXPECT_EQ(document.Text(), c.want);
  // Checks the edited document's own lookup; the re-parse below checks the written text. Bad
  // quoting could pass here and fail there.
  EXPECT_EQ(document.Get(c.section, c.key), c.value);
  // The text re-parses to the same value.
  EXPECT_EQ(MustParse(document.Text()).Get(c.section, c.key), c.value);
}

// A replacement swaps just the value's bytes, on the last duplicate, since that is the line a
// lookup reads. A new key goes after the last key of the section's last block, or right under the
// header if it has no keys. A new section goes at the end after one blank line, which is not
// doubled if already there, and new lines follow the document's CRLF or LF style. Values are
// quoted only when needed: a" #b in double quotes would read back as a plus a comment, so back
// quotes are used.
const SetCase kSetCases[] = {
    {"ReplaceKeepsSpacingAndComment", "[HALVOREN]\n  inst_id   =  7   ; assigned\nx = 1\n",
     "HALVOREN", "inst_id", "42", "[HALVOREN]\n  inst_id   =  42   ; assigned\nx = 1\n"},
    {"ReplaceWithoutSpaces", "[s]\nk=1\n", "s", "k", "-3", "[s]\nk=-3\n"},
    {"ReplaceEmptyValue", "[s]\nk =\n", "s", "k", "9", "[s]\nk = 9\n"},
    {"ReplaceEmptyValueWithSpace", "[s]\nk = \n", "s", "k", "9", "[s]\nk = 9\n"},
    {"ReplaceEmptyValueBeforeComment", "[s]\nk = ; c\n", "s", "k", "9", "[s]\nk = 9 ; c\n"},
    {"ReplaceQuotedValue", "[s]\nk = \"old # x\" # c\n", "s", "k", "new", "[s]\nk = new # c\n"},
    {"ReplaceLastOfDuplicates", "[s]\nk = 1\nk = 2\n[s]\nk = 3\n[t]\nk = 4\n", "s", "k", "9",
     "[s]\nk = 1\nk = 2\n[s]\nk = 9\n[t]\nk = 4\n"},
    {"ReplaceInDefaultSection", "k = 1\n[s]\nk = 2\n", "", "k", "5", "k = 5\n[s]\nk = 2\n"},
    {"ReplaceKeepsCrLf", "[s]\r\nk = 1\r\n", "s", "k", "2", "[s]\r\nk = 2\r\n"},
    {"ReplaceOnLastLineWithoutNewline", "[s]\nk = 1", "s", "k", "2", "[s]\nk = 2"},
    {"ReplaceWithEmpty", "[s]\nk = 1 ; c\n", "s", "k", "", "[s]\nk =  ; c\n"},
    {"InsertAfterLastKeyOfSection", "[a]\nx = 1\n; tail\n\n[b]\ny = 2\n", "a", "z", "3",
     "[a]\nx = 1\nz = 3\n; tail\n\n[b]\ny = 2\n"},
    {"InsertAfterLastKeyOfRepeatedSection", "[a]\nx = 1\n[b]\n[a]\nw = 2\n[c]\n", "a", "z", "3",
     "[a]\nx = 1\n[b]\n[a]\nw = 2\nz = 3\n[c]\n"},
    {"InsertIntoSectionWithoutKeys", "[a]\n; c\n[b]\n", "a", "k", "1", "[a]\nk = 1\n; c\n[b]\n"},
    {"InsertAfterLastLineWithoutNewline", "[a]\nx = 1", "a", "z", "3", "[a]\nx = 1\nz = 3\n"},
    {"InsertKeepsCrLf", "[a]\r\nx = 1\r\n", "a", "z", "3", "[a]\r\nx = 1\r\nz = 3\r\n"},
    {"InsertIntoDefaultSection", "top = 0\n[a]\n", "", "k", "1", "top = 0\nk = 1\n[a]\n"},
    {"CreateDefaultSection", "[a]\nx = 1\n", "", "k", "1", "k = 1\n[a]\nx = 1\n"},
    {"AppendSection", "[a]\nx = 1\n", "HALVOREN", "inst_id", "42",
     "[a]\nx = 1\n\n[HALVOREN]\ninst_id = 42\n"},
    {"AppendSectionAfterBlankLine", "[a]\nx = 1\n\n", "HALVOREN", "inst_id", "42",
     "[a]\nx = 1\n\n[HALVOREN]\ninst_id = 42\n"},
    {"AppendSectionWithoutFinalNewline", "[a]\nx = 1", "HALVOREN", "inst_id", "42",
     "[a]\nx = 1\n\n[HALVOREN]\ninst_id = 42\n"},
    {"AppendSectionCrLf", "[a]\r\nx = 1\r\n", "b", "k", "v",
     "[a]\r\nx = 1\r\n\r\n[b]\r\nk = v\r\n"},
    {"AppendSectionToEmptyDocument", "", "HALVOREN", "inst_id", "42", "[HALVOREN]\ninst_id = 42\n"},
    {"SectionMatchIsCaseSensitive", "[halvoren]\ninst_id = 1\n", "HALVOREN", "inst_id", "2",
     "[halvoren]\ninst_id = 1\n\n[HALVOREN]\ninst_id = 2\n"},
    {"QuotesHash", "[s]\nk = 1\n", "s", "k", "a#b", "[s]\nk = \"a#b\"\n"},
    {"QuotesSemicolon", "[s]\n", "s", "k", "a;b", "[s]\nk = \"a;b\"\n"},
    {"QuotesSurroundingSpaces", "[s]\n", "s", "k", " a ", "[s]\nk = \" a \"\n"},
    {"QuotesLeadingQuote", "[s]\n", "s", "k", "\"x\"", "[s]\nk = \"\"x\"\"\n"},
    {"QuotesLeadingBackquote", "[s]\n", "s", "k", "`x", "[s]\nk = \"`x\"\n"},
    {"QuotedBeforeExistingComment", "[s]\nk = 1 ; c\n", "s", "k", "a # b",
     "[s]\nk = \"a # b\" ; c\n"},
    {"BackquotesWhenDoubleQuotesWouldNotReadBack", "[s]\n", "s", "k", "a\" #b",
     "[s]\nk = `a\" #b`\n"},
    {"EmptyNewKey", "[s]\n", "s", "k", "", "[s]\nk =\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniSetTest, ::testing::ValuesIn(kSetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IniSetRefusalTest, RefusesWhatCannotBeWritten) {
  struct Case {
    std::string section, key, value;
  };
  // Each entry would read back as something else. A line break splits the line, "a=b = 1" would
  // give key a, a key starting with [ or # becomes a header or a comment, and a ] closes the
  // header early. For x" #a` #b, double quotes would end after x and back quotes after #a, each
  // leaving a comment behind.
  const Case cases[] = {
      {"s", "k", "line\nbreak"},
      {"s", "k", "carriage\rreturn"},
      {"s", "k", "x\" #a` #b"},  // neither quote reads back
      {"s", "a=b", "1"},
      {"s", "", "1"},
      {"s", "[k]", "1"},
      {"s", "#k", "1"},
      {"a]b", "k", "1"},
      {"new", "k", "x\n"},
      // The new default section would open the text, where these bytes
      // read as a byte order mark.
      {"", "\xEF\xBB\xBFk", "1"},
  };
  // The text already holds s and k, so the bad values would go through replacement, the bad keys
  // through insertion, and the section "new" through appending.
  const std::string text = "[s]\nk = 1 ; c\n";
  for (const Case& c : cases) {
    IniDocument document = MustParse(text);
    EXPECT_FALSE(document.Set(c.section, c.key, c.value)) << c.key << " = " << c.value;
    // A refusal must leave nothing half done: the bad value for "new", for example, may not leave
    // an empty [new] header behind.
    EXPECT_EQ(document.Text(), text);
    EXPECT_EQ(document.Get("s", "k"), "1");
  }
}

TEST(IniSetSequenceTest, UpdatesSectionsSeenAfterwards) {
  IniDocument document = MustParse("[a]\nx = 1\n");
  ASSERT_TRUE(document.Set("a", "y", "2"));
  ASSERT_TRUE(document.Set("b", "z", "3"));
  // This edit lies above the [b] block added a step earlier, so text positions recorded for later
  // lines must still hold afterwards.
  ASSERT_TRUE(document.Set("a", "x", "4"));
  // Section b came from Set rather than from parsing; w must land under z in that block instead of
  // opening a second [b].
  ASSERT_TRUE(document.Set("b", "w", "5"));
  EXPECT_EQ(document.Text(), "[a]\nx = 4\ny = 2\n\n[b]\nz = 3\nw = 5\n");
  const std::vector<std::pair<std::string, std::string>> want = {{"x", "4"}, {"y", "2"}};
  EXPECT_EQ(document.Section("a")->entries(), want);
}

class IniFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return temp_.File(name); }
  // stat follows symbolic links, so a link's path yields its target's mode. The mask drops the
  // file type bits and leaves a number that compares directly with values such as 0640.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Listing the directory after a save shows whether a temporary file was left behind.
  static std::vector<std::string> Entries(const std::filesystem::path& dir) {
    return testing::EntriesOf(dir);
  }

  testing::TempDir temp_{"ini"};
  // Must stay declared after temp_, because members are initialized in declaration order and this
  // one reads temp_.
  const std::filesystem::path dir_ = temp_.path();
};

TEST_F(IniFileTest, LoadReportsTheSystemError) {
  const std::string missing = PathOf("missing.ini");
  EXPECT_EQ(ErrorOf(IniDocument::Load(missing)), "open " + missing + ": No such file or directory");

  // On Linux a directory can be opened for reading, and the failure comes with the first read,
  // hence "read" rather than "open" in the message.
  EXPECT_EQ(ErrorOf(IniDocument::Load(dir_.string())),
            "read " + dir_.string() + ": Is a directory");
}

TEST_F(IniFileTest, LoadReportsTheParseErrorWithThePath) {
  const std::string path = PathOf("bad.ini");
  WriteFile(path, "[HALVOREN]\ngarbage\n");
  EXPECT_EQ(ErrorOf(IniDocument::Load(path)),
            path + ": line 2: \"garbage\" is neither a [section] header nor a key = value line");
}

TEST_F(IniFileTest, SaveOfAnUnchangedDocumentWritesTheSameBytes) {
  const std::string path = PathOf("gw.ini");
  // CRLF endings, a quoted value, a comment and a missing final newline all have to survive the
  // trip through the disk.
  const std::string text = "; gateway\r\n[HALVOREN]\r\nserver_address = \"host\" # c\r\nx=1";
  WriteFile(path, text);
  Result<IniDocument> document = IniDocument::Load(path);
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ(ErrorOf(document->Save(path)), std::nullopt);
  EXPECT_EQ(ReadFile(path), text);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"gw.ini"});
}

TEST_F(IniFileTest, SetAndSaveThenLoadAgain) {
  const std::string path = PathOf("gw.ini");
  WriteFile(path, "[HALVOREN]\nserver_port = 6600\ninst_id = 1 ; from the server\n");
  // 0640 differs from the 0644 a new file gets, so the mode check below can tell a kept mode from
  // a default one.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  Result<IniDocument> document = IniDocument::Load(path);
  ASSERT_TRUE(document.ok()) << document.error();
  ASSERT_TRUE(document->Set("HALVOREN", "inst_id", "42"));
  EXPECT_EQ(ErrorOf(document->Save(path)), std::nullopt);
  EXPECT_EQ(ReadFile(path), "[HALVOREN]\nserver_port = 6600\ninst_id = 42 ; from the server\n");
  EXPECT_EQ(ModeOf(path), 0640u);
  Result<IniDocument> again = IniDocument::Load(path);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->Get("HALVOREN", "inst_id"), "42");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"gw.ini"});
}

TEST_F(IniFileTest, NewFileGets0644WhateverTheUmask) {
  // With this umask, a file created with mode 0644 would end up as 0600, so the expected 0644 has
  // to be set explicitly.
  const mode_t old = ::umask(077);
  const std::string path = PathOf("new.ini");
  IniDocument document;
  ASSERT_TRUE(document.Set("HALVOREN", "inst_id", "3"));
  // The outcome is stored first and judged after the umask is put back, because the umask belongs
  // to the whole process.
  const std::optional<std::string> error = ErrorOf(document.Save(path));
  ::umask(old);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ReadFile(path), "[HALVOREN]\ninst_id = 3\n");
}

TEST_F(IniFileTest, SaveThroughSymlinksReplacesTheTarget) {
  std::filesystem::create_directory(dir_ / "real");
  const std::string real = PathOf("real/gw.ini");
  WriteFile(real, "[HALVOREN]\ninst_id = 1\n");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  // A relative link to a relative link.
  std::filesystem::create_symlink("real/gw.ini", dir_ / "hop.ini");
  // The chain is gw.ini to hop.ini to real/gw.ini. Renaming a new file over gw.ini itself would
  // replace the link, so Save has to follow the chain and replace the file at its end.
  std::filesystem::create_symlink("hop.ini", dir_ / "gw.ini");
  const std::string link = PathOf("gw.ini");

  Result<IniDocument> document = IniDocument::Load(link);
  ASSERT_TRUE(document.ok()) << document.error();
  ASSERT_TRUE(document->Set("HALVOREN", "inst_id", "7"));
  EXPECT_EQ(ErrorOf(document->Save(link)), std::nullopt);

  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "hop.ini"));
  EXPECT_EQ(std::filesystem::read_symlink(link), "hop.ini");
  EXPECT_EQ(ReadFile(real), "[HALVOREN]\ninst_id = 7\n");
  // The mode is taken from the file being replaced, not from the links leading to it.
  EXPECT_EQ(ModeOf(real), 0600u);
  EXPECT_EQ(Entries(dir_ / "real"), std::vector<std::string>{"gw.ini"});
}

TEST_F(IniFileTest, SaveThroughDanglingSymlinkCreatesTheTarget) {
  // The link's target does not exist yet, so Save must create target.ini and keep gw.ini as a
  // link.
  std::filesystem::create_symlink(dir_ / "target.ini", dir_ / "gw.ini");
  IniDocument document;
  ASSERT_TRUE(document.Set("s", "k", "v"));
  EXPECT_EQ(ErrorOf(document.Save(PathOf("gw.ini"))), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "gw.ini"));
  EXPECT_EQ(ReadFile(PathOf("target.ini")), "[s]\nk = v\n");
}

TEST_F(IniFileTest, SaveFailuresReportTheErrorAndLeaveNoTempFile) {
  IniDocument document = MustParse("[s]\nk = v\n");

  const std::string in_missing_dir = PathOf("nodir/gw.ini");
  const std::optional<std::string> no_dir = ErrorOf(document.Save(in_missing_dir));
  // The name still shows the bare XXXXXX pattern because no temporary file could be created.
  EXPECT_EQ(no_dir, "create " + in_missing_dir + ".XXXXXX: No such file or directory");

  // The target is a directory: the rename fails after the temp file is written.
  std::filesystem::create_directory(dir_ / "taken");
  const std::optional<std::string> taken = ErrorOf(document.Save(PathOf("taken")));
  ASSERT_TRUE(taken.has_value());
  // The temporary file's suffix is not known in advance, so the message is matched by its
  // beginning and its end.
  EXPECT_TRUE(taken->starts_with("rename " + PathOf("taken.")));
  EXPECT_TRUE(taken->ends_with(" " + PathOf("taken") + ": Is a directory")) << *taken;
  // The temporary file had already been written when the rename failed, so an otherwise empty
  // listing shows that Save removed it.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"taken"});

  // A loop of links.
  std::filesystem::create_symlink("b.ini", dir_ / "a.ini");
  std::filesystem::create_symlink("a.ini", dir_ / "b.ini");
  EXPECT_EQ(ErrorOf(document.Save(PathOf("a.ini"))),
            "resolve " + PathOf("a.ini") + ": Too many levels of symbolic links");
  // Resolving the loop fails before anything is created, so the listing gains nothing but the two
  // links.
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"a.ini", "b.ini", "taken"}));
}

}  // namespace
}  // namespace halvoren::utils
