// Tests of the configuration file's write-back of an assigned instance id,
// with real files: only "inst_id" changes, an operator's later edits are
// kept, an unchanged value writes nothing, and every refusal is logged while
// the file stays as it was.
#include "agent/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvoren::agent {
namespace {

using Outcome = utils::PinnedFile::Outcome;
using testing::ErrorOf;
using testing::ReadFile;
using testing::WriteFile;

// Gives a test its own directory and INI path, and helpers that load the file and identify it on
// disk. A typical test writes the file, loads it, changes it behind the loaded object and then
// saves.
class ConfigFileTest : public ::testing::Test {
 protected:
  // lstat does not follow a symbolic link, so the number belongs to the path itself and not to a
  // link's target.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_ino;
  }
  ConfigFile MustLoad() {
    utils::Result<ConfigFile> file = ConfigFile::Load(path_);
    EXPECT_TRUE(file.ok()) << file.error();
    return std::move(*file);
  }

  // Declared first because dir_ and path_ are initialised from it, and members are built in
  // declaration order.
  testing::TempDir temp_{"config"};
  const std::filesystem::path dir_ = temp_.path();
  const std::string path_ = temp_.File("gw.ini");
};

TEST_F(ConfigFileTest, LoadGivesTheDocumentOrTheReadersError) {
  WriteFile(path_, "[HALVOREN]\nserver_port = 6600\n");
  ConfigFile file = MustLoad();
  EXPECT_EQ(file.document().Get("HALVOREN", "server_port"), "6600");
  EXPECT_EQ(file.path(), path_);

  WriteFile(path_, "[HALVOREN]\ngarbage\n");
  EXPECT_EQ(ErrorOf(ConfigFile::Load(path_)),
            path_ + ": line 2: \"garbage\" is neither a [section] header nor a key = value line");
  EXPECT_EQ(ErrorOf(ConfigFile::Load((dir_ / "none.ini").string())),
            "open " + (dir_ / "none.ini").string() + ": No such file or directory");
}

TEST_F(ConfigFileTest, WritesOnlyTheInstanceIdKeepingAnOperatorsLaterEdit) {
  WriteFile(path_, "; gateway\n[HALVOREN]\nserver_port = 6600\ninst_id = 4 # assigned\n");
  ConfigFile file = MustLoad();
  // The operator changes the port while the gateway runs.
  WriteFile(path_, "; gateway\n[HALVOREN]\nserver_port = 7700\ninst_id = 4 # assigned\n");
  // Capture begins after the load, so the list below holds only what the save logs.
  testing::LogCapture capture;
  EXPECT_EQ(file.SaveInstanceId(42), Outcome::kWritten);
  // The port is 7700, not the 6600 held in memory: the save applies the id to the file's current
  // text. Only the digits of inst_id change, and the comment behind them stays.
  EXPECT_EQ(ReadFile(path_),
            "; gateway\n[HALVOREN]\nserver_port = 7700\ninst_id = 42 # assigned\n");
  EXPECT_TRUE(capture.Messages().empty());
  // The start-up document is what was read then.
  EXPECT_EQ(file.document().Get("HALVOREN", "server_port"), "6600");
}

TEST_F(ConfigFileTest, AddsTheKeyAndTheSectionWhenAbsent) {
  WriteFile(path_, "[OTHER]\nx = 1\n");
  ConfigFile file = MustLoad();
  EXPECT_EQ(file.SaveInstanceId(-7), Outcome::kWritten);
  // The new section goes at the end, set off by one blank line; the existing section is not
  // touched.
  EXPECT_EQ(ReadFile(path_), "[OTHER]\nx = 1\n\n[HALVOREN]\ninst_id = -7\n");
}

struct UnchangedCase {
  const char* name;
  // Spelling of the id as it stands in the file; id is the same number as the caller passes it.
  const char* value;
  int16_t id;
};

class ConfigFileUnchangedTest : public ConfigFileTest,
                                public ::testing::WithParamInterface<UnchangedCase> {};

// The stored value is compared as a number, not as text: "0042" reads as 42, so saving 42 leaves
// the file with its zeros.
TEST_P(ConfigFileUnchangedTest, WritesNothing) {
  const std::string text = std::string("[HALVOREN]\ninst_id = ") + GetParam().value + "\n";
  WriteFile(path_, text);
  ConfigFile file = MustLoad();
  // Replacing the file by a renamed copy would leave equal text but normally a different inode, so
  // the inode shows a rewrite that the text cannot.
  const ino_t before = Inode(path_);
  testing::LogCapture capture;
  EXPECT_EQ(file.SaveInstanceId(GetParam().id), Outcome::kUnchanged);
  EXPECT_EQ(ReadFile(path_), text);
  EXPECT_EQ(Inode(path_), before);
  EXPECT_TRUE(capture.Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileUnchangedTest,
                         ::testing::Values(UnchangedCase{"Same", "42", 42},
                                           UnchangedCase{"PlusSign", "+42", 42},
                                           UnchangedCase{"LeadingZeros", "0042", 42},
                                           UnchangedCase{"Negative", "-3", -3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFileTest, AReadOnlyFileIsLeftAloneAndLogged) {
  const std::string text = "[HALVOREN]\ninst_id = 4\n";
  WriteFile(path_, text);
  // Reading is still permitted, so the load succeeds and the missing write permission matters only
  // at the save.
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  ConfigFile file = MustLoad();
  testing::LogCapture capture;
  EXPECT_EQ(file.SaveInstanceId(42), Outcome::kReadOnly);
  EXPECT_EQ(ReadFile(path_), text);
  // The message carries the id, since that is now the only trace of the value that was not stored.
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"config file " + path_ +
                                                         " is read-only: inst_id 42 not saved"});
}

TEST_F(ConfigFileTest, RefusalsAreLoggedAndTheFileKept) {
  WriteFile(path_, "[HALVOREN]\ninst_id = 4\n");
  // Loaded while the file is valid, so both refusals below come from the save and not from the
  // load.
  ConfigFile file = MustLoad();

  // A half-finished edit of the operator's is not overwritten.
  WriteFile(path_, "[HALVOREN]\ninst_id = 4\noops\n");
  {
    // The scope ends this capture before the next one starts, so either list holds the message of
    // one refusal only.
    testing::LogCapture capture;
    EXPECT_EQ(file.SaveInstanceId(42), Outcome::kRefused);
    EXPECT_EQ(capture.Messages(),
              std::vector<std::string>{"failed to save config file: " + path_ +
                                       ": line 3: \"oops\" is neither a [section] header nor a "
                                       "key = value line"});
  }
  EXPECT_EQ(ReadFile(path_), "[HALVOREN]\ninst_id = 4\noops\n");

  // A link planted at the path is not written through.
  const std::string elsewhere = (dir_ / "elsewhere.ini").string();
  // The target is a valid file with a different id, so a write through the link would succeed and
  // show up as 42 instead of 1.
  WriteFile(elsewhere, "[HALVOREN]\ninst_id = 1\n");
  // The old file must go first, because create_symlink fails when the path already exists.
  std::filesystem::remove(path_);
  std::filesystem::create_symlink(elsewhere, path_);
  {
    testing::LogCapture capture;
    EXPECT_EQ(file.SaveInstanceId(42), Outcome::kRefused);
    EXPECT_EQ(capture.Messages(),
              std::vector<std::string>{"failed to save config file: " + path_ +
                                       " is no longer the file read at start-up"});
  }
  EXPECT_EQ(ReadFile(elsewhere), "[HALVOREN]\ninst_id = 1\n");
  // The link must also survive as a link: replacing it with a regular file would leave the target
  // unchanged and still be wrong.
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
}

}  // namespace
}  // namespace halvoren::agent
