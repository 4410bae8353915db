// The [SPOOL] section: defaults, the keys and their errors, and the checks
// of the directory (missing, a file in its place, a symbolic link, writable
// by others, of another user), each refused with a line naming the path.
#include "agent/spool/spool_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/spool/spool_dir.h"
#include "support/error_of.h"
#include "support/temp_dir.h"
#include "utils/ini_document.h"

namespace halvoren::agent {
namespace {

using testing::ErrorOf;

// Each test feeds INI text through MustParse into MapSpool and compares the resulting
// SpoolSettings or the exact error text. The key tests need only literals, while the directory
// tests create real entries under a temporary root for the checks to inspect. Text that does not
// parse records a failure here and yields an empty document, so a failed result is never
// dereferenced.
utils::IniDocument MustParse(const std::string& text) {
  utils::Result<utils::IniDocument> document = utils::IniDocument::Parse(text);
  EXPECT_TRUE(document.ok()) << document.error();
  return document ? *document : utils::IniDocument();
}

TEST(MapSpoolTest, AbsentOrDisabledIsOffWithDefaults) {
  // The third text has a malformed number and a dir, yet must equal the defaults: while the
  // section is off, its other keys are neither checked nor kept.
  for (const char* text : {"[HALVOREN]\nserver_port = 1\n", "[SPOOL]\nenabled = false\n",
                           "[SPOOL]\nenabled = off\nmemory_bytes = junk\ndir = /nowhere\n"}) {
    const utils::Result<SpoolSettings> settings = MapSpool(MustParse(text));
    ASSERT_EQ(ErrorOf(settings), std::nullopt) << text;
    EXPECT_EQ(*settings, SpoolSettings{}) << text;
  }
  // The comparison above holds whatever the defaults are, so their values are pinned here: 64 MiB,
  // 1 GiB and 256 MiB.
  const SpoolSettings defaults;
  EXPECT_EQ(defaults.memory_bytes, 67108864u);
  EXPECT_EQ(defaults.disk_bytes, 1073741824u);
  EXPECT_EQ(defaults.min_free_bytes, 268435456u);
}

TEST(MapSpoolTest, ReadsEveryKeyWhenEnabled) {
  const utils::Result<SpoolSettings> settings = MapSpool(MustParse(
      "[SPOOL]\nenabled = yes\nmemory_bytes = 1000\ndisk_bytes = 5000\nmin_free_bytes = 0\n"));
  ASSERT_EQ(ErrorOf(settings), std::nullopt);
  // An enabled spool without a dir is valid and keeps it empty. Zero is accepted for
  // min_free_bytes, unlike for memory_bytes.
  EXPECT_EQ(*settings, (SpoolSettings{.enabled = true,
                                      .memory_bytes = 1000,
                                      .dir = "",
                                      .disk_bytes = 5000,
                                      .min_free_bytes = 0}));
}

TEST(MapSpoolTest, RefusesBadValues) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text has a single bad value, so the expected error is unambiguous. Zero parses but falls
  // below the minimum, hence its own message; the 23-digit number exceeds 64 bits and must be
  // refused, not wrapped or clamped.
  const Case cases[] = {
      {"[SPOOL]\nenabled = maybe\n",
       "key \"enabled\" in [SPOOL]: value \"maybe\" is not true or false"},
      {"[SPOOL]\nenabled = true\nmemory_bytes = 64M\n",
       "key \"memory_bytes\" in [SPOOL]: value \"64M\" is not a number of bytes"},
      {"[SPOOL]\nenabled = true\nmemory_bytes = -1\n",
       "key \"memory_bytes\" in [SPOOL]: value \"-1\" is not a number of bytes"},
      {"[SPOOL]\nenabled = true\nmemory_bytes = 0\n",
       "key \"memory_bytes\" in [SPOOL]: value \"0\" is less than 1"},
      {"[SPOOL]\nenabled = true\ndisk_bytes = 99999999999999999999999\n",
       "key \"disk_bytes\" in [SPOOL]: value \"99999999999999999999999\" is not a number of bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(MapSpool(MustParse(c.text))), std::optional<std::string>(c.error)) << c.text;
  }
}

class SpoolDirTest : public ::testing::Test {
 protected:
  // The error of MapSpool for `dir`, or "" when it passes.
  static std::string ErrorFor(const std::string& dir) {
    const utils::Result<SpoolSettings> settings =
        MapSpool(MustParse("[SPOOL]\nenabled = true\ndir = " + dir + "\n"));
    // On success the path must also come through unchanged.
    if (settings) {
      EXPECT_EQ(settings->dir, dir);
    }
    return ErrorOf(settings).value_or("");
  }
  std::string MakeDir(const std::string& name, mode_t mode) const {
    const std::string path = (root_ / name).string();
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    // mkdir's mode is filtered by the umask: under 022, 0777 would become 0755 and the refusal
    // tests would see an acceptable directory. chmod sets the exact bits.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // Must stay declared before root_, whose initializer reads it; members are initialized in
  // declaration order.
  testing::TempDir temp_{"spool-dir"};
  const std::filesystem::path root_ = temp_.path();
};

TEST_F(SpoolDirTest, AcceptsAPrivateDirectoryOfTheUser) {
  EXPECT_EQ(ErrorFor(MakeDir("good", 0700)), "");
  // Others may read and list this one; only write permission counts against a directory.
  EXPECT_EQ(ErrorFor(MakeDir("readable", 0755)), "");
}

TEST_F(SpoolDirTest, RefusesWhatCannotBeTrustedWithALineNamingThePath) {
  const std::string open = MakeDir("open", 0777);
  const std::string group = MakeDir("group", 0770);
  const std::string file = (root_ / "file").string();
  std::ofstream(file) << "x";
  const std::string link = (root_ / "link").string();
  // The target would pass on its own, so the refusal must come from the link itself, not from what
  // it points to.
  ASSERT_EQ(::symlink(MakeDir("target", 0700).c_str(), link.c_str()), 0);
  const std::string missing = (root_ / "missing").string();
  EXPECT_EQ(ErrorFor(open),
            "key \"dir\" in [SPOOL]: " + open + " is writable by group or others (mode 0777)");
  EXPECT_EQ(ErrorFor(group),
            "key \"dir\" in [SPOOL]: " + group + " is writable by group or others (mode 0770)");
  EXPECT_EQ(ErrorFor(file), "key \"dir\" in [SPOOL]: " + file + " is not a directory");
  EXPECT_EQ(ErrorFor(link), "key \"dir\" in [SPOOL]: " + link + " is a symbolic link");
  EXPECT_EQ(ErrorFor(missing), "key \"dir\" in [SPOOL]: " + missing + " does not exist");
}

TEST_F(SpoolDirTest, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory away";
  const std::string other = MakeDir("other", 0700);
  // The mode stays 0700, leaving the owner as the sole ground for refusal. The skip above
  // guarantees the uid 0 in the expected text.
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ErrorFor(other), "key \"dir\" in [SPOOL]: " + other +
                                 " is owned by uid 65534, not by the gateway's user (uid 0)");
}

}  // namespace
}  // namespace halvoren::agent
