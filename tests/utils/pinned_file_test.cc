// Tests of PinnedFile with real files in a temporary directory: the rewrite
// goes to the file that was read and nowhere else (replaced files, planted
// links), keeps owner, group and mode, reads the file again, leaves
// read-only files and unchanged content alone, and leaves no temporary file.
#include "utils/pinned_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "support/temp_dir.h"

namespace halvoren::utils {
namespace {

using Outcome = PinnedFile::Outcome;
using NewText = std::optional<std::string>;
using testing::ErrorOf;
using testing::ReadFile;
using testing::WriteFile;

// Each test gets a fixture object of its own and so a temp_ of its own, with PathOf building the
// paths below it. Comparing the directory's whole listing is how the tests notice a leftover
// temporary file.
class PinnedFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return temp_.File(name); }
  // lstat describes a symbolic link itself and does not follow it. The check is EXPECT because
  // ASSERT needs a function returning void; after a failure the caller gets a zeroed struct.
  static struct stat Lstat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  static std::vector<std::string> Entries(const std::filesystem::path& dir) {
    return testing::EntriesOf(dir);
  }
  // Precondition: `path` can be opened, since the Result is dereferenced after the check either
  // way. `content` may be null when a test does not need the text that was read.
  PinnedFile MustOpen(const std::string& path, std::string* content = nullptr) {
    std::string text;
    Result<PinnedFile> file = PinnedFile::Open(path, text);
    EXPECT_TRUE(file.ok()) << file.error();
    if (content != nullptr) *content = text;
    return std::move(*file);
  }

  testing::TempDir temp_{"pinned"};
  // Initialized from temp_, so it must stay declared after it: members are built in the order of
  // their declaration.
  const std::filesystem::path dir_ = temp_.path();
};

// An edit that appends `suffix`, remembering what it was given.
struct Append {
  std::string suffix;
  std::string seen;
  // Copies what it is given into `seen` before answering, and tests read `seen` from the same
  // object after Rewrite. That works only while Rewrite calls the caller's object and not a copy
  // of it.
  Result<NewText> operator()(std::string_view current) {
    seen = std::string(current);
    return NewText(seen + suffix);
  }
};

TEST_F(PinnedFileTest, OpenReadsTheContentOrReportsTheSystemError) {
  const std::string path = PathOf("gw.ini");
  WriteFile(path, "[HALVOREN]\ninst_id = 1\n");
  std::string content;
  MustOpen(path, &content);
  EXPECT_EQ(content, "[HALVOREN]\ninst_id = 1\n");

  EXPECT_EQ(ErrorOf(PinnedFile::Open(PathOf("missing.ini"), content)),
            "open " + PathOf("missing.ini") + ": No such file or directory");
  // On Linux a directory can be opened for reading and fails only at the read (EISDIR), so this
  // message begins with "read" while the missing file's begins with "open".
  EXPECT_EQ(ErrorOf(PinnedFile::Open(dir_.string(), content)),
            "read " + dir_.string() + ": Is a directory");
}

TEST_F(PinnedFileTest, RewriteReadsTheFileAgainAndKeepsItsMode) {
  const std::string path = PathOf("gw.ini");
  WriteFile(path, "a\n");
  // Under the usual umask of 022 a newly made file has mode 0644, so a rewrite that did not carry
  // the mode over would show in the 0640 check below.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  PinnedFile file = MustOpen(path);
  // Changed in place after it was read: the edit sees the change.
  WriteFile(path, "a\nb\n");
  Append edit{"c\n", {}};
  EXPECT_EQ(file.Rewrite(edit).outcome, Outcome::kWritten);
  EXPECT_EQ(edit.seen, "a\nb\n");
  EXPECT_EQ(ReadFile(path), "a\nb\nc\n");
  EXPECT_EQ(Lstat(path).st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"gw.ini"});

  // The new file is the pinned one: a second rewrite goes to it too.
  Append again{"d\n", {}};
  EXPECT_EQ(file.Rewrite(again).outcome, Outcome::kWritten);
  EXPECT_EQ(ReadFile(path), "a\nb\nc\nd\n");
}

TEST_F(PinnedFileTest, RewriteKeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string path = PathOf("gw.ini");
  WriteFile(path, "a\n");
  // Owner and group get different numbers so that a mix-up of the two would show.
  ASSERT_EQ(::chown(path.c_str(), 12345, 23456), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  PinnedFile file = MustOpen(path);
  Append edit{"b\n", {}};
  EXPECT_EQ(file.Rewrite(edit).outcome, Outcome::kWritten);
  const struct stat st = Lstat(path);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(ReadFile(path), "a\nb\n");
}

TEST_F(PinnedFileTest, NothingIsWrittenWhenTheEditChangesNothing) {
  const std::string path = PathOf("gw.ini");
  WriteFile(path, "a\n");
  PinnedFile file = MustOpen(path);
  // A rewrite that puts a new file in place changes the inode number, while the content would read
  // the same in both cases here. The inode is therefore the evidence that no replacement took
  // place.
  const ino_t before = Lstat(path).st_ino;
  // An empty optional means the edit offers no new text; the second lambda offers text equal to
  // the current one. Both must end as kUnchanged.
  const auto none = [](std::string_view) -> Result<NewText> { return NewText(); };
  EXPECT_EQ(file.Rewrite(none).outcome, Outcome::kUnchanged);
  const auto same = [](std::string_view current) -> Result<NewText> {
    return NewText(std::string(current));
  };
  EXPECT_EQ(file.Rewrite(same).outcome, Outcome::kUnchanged);
  EXPECT_EQ(Lstat(path).st_ino, before) << "the file was replaced";
}

TEST_F(PinnedFileTest, AReadOnlyFileIsLeftAlone) {
  const std::string path = PathOf("gw.ini");
  WriteFile(path, "a\n");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  PinnedFile file = MustOpen(path);
  const ino_t before = Lstat(path).st_ino;
  Append edit{"b\n", {}};
  // Root can usually write to a file of mode 0444, so when the tests run as root this outcome
  // cannot come from a refused write; the mode has to be looked at.
  EXPECT_EQ(file.Rewrite(edit).outcome, Outcome::kReadOnly);
  EXPECT_EQ(ReadFile(path), "a\n");
  EXPECT_EQ(Lstat(path).st_ino, before);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"gw.ini"});
}

TEST_F(PinnedFileTest, AFailingEditRefusesAndWritesNothing) {
  const std::string path = PathOf("gw.ini");
  WriteFile(path, "a\n");
  PinnedFile file = MustOpen(path);
  const auto fail = [](std::string_view) -> Result<NewText> { return Fail("line 1: broken"); };
  const PinnedFile::Report result = file.Rewrite(fail);
  EXPECT_EQ(result.outcome, Outcome::kRefused);
  EXPECT_EQ(result.error, "line 1: broken");
  EXPECT_EQ(ReadFile(path), "a\n");
}

// What is done to the path between the read and the rewrite; afterwards the
// rewrite must be refused and these files must hold what they held.
struct SwapCase {
  const char* name;
  void (*swap)(const std::filesystem::path& dir);
};

// PinnedFileTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PinnedFileSwapTest : public PinnedFileTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(PinnedFileSwapTest, IsRefusedAndTouchesNothing) {
  const std::string path = PathOf("gw.ini");
  WriteFile(path, "ours\n");
  WriteFile(PathOf("other"), "other\n");
  PinnedFile file = MustOpen(path);
  GetParam().swap(dir_);
  // Both snapshots are taken after the swap, because the swap itself changes the directory; what
  // is compared later is the effect of Rewrite alone. exists() follows links, so a dangling link
  // counts as "(none)" just like a removed file.
  const std::vector<std::string> entries = Entries(dir_);
  const std::string at_path =
      std::filesystem::exists(path) ? ReadFile(path) : std::string("(none)");

  bool edited = false;
  const auto edit = [&](std::string_view) -> Result<NewText> {
    edited = true;
    return NewText("written\n");
  };
  const PinnedFile::Report result = file.Rewrite(edit);
  EXPECT_EQ(result.outcome, Outcome::kRefused);
  EXPECT_EQ(result.error, path + " is no longer the file read at start-up");
  EXPECT_FALSE(edited) << "another file's content was read";
  EXPECT_EQ(ReadFile(PathOf("other")), "other\n");
  EXPECT_EQ(std::filesystem::exists(path) ? ReadFile(path) : std::string("(none)"), at_path);
  EXPECT_EQ(Entries(dir_), entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinnedFileSwapTest,
    ::testing::Values(SwapCase{"ReplacedByAnotherFile",
                               [](const std::filesystem::path& d) {
                                 // After the rename the path holds a different inode. "other" is
                                 // then written anew because the test body reads it in every case.
                                 std::filesystem::rename(d / "other", d / "gw.ini");
                                 std::ofstream(d / "other") << "other\n";
                               }},
                      SwapCase{"LinkPlantedToAnotherFile",
                               [](const std::filesystem::path& d) {
                                 std::filesystem::rename(d / "gw.ini", d / "moved.ini");
                                 std::filesystem::create_symlink(d / "other", d / "gw.ini");
                               }},
                      SwapCase{"LinkPlantedToTheSameFile",
                               [](const std::filesystem::path& d) {
                                 // Following the link would reach the very inode that was read, so
                                 // comparing the files alone would find no difference; the refusal
                                 // depends on noticing the link itself.
                                 std::filesystem::rename(d / "gw.ini", d / "moved.ini");
                                 std::filesystem::create_symlink(d / "moved.ini", d / "gw.ini");
                               }},
                      SwapCase{"DanglingLinkPlanted",
                               [](const std::filesystem::path& d) {
                                 std::filesystem::remove(d / "gw.ini");
                                 std::filesystem::create_symlink(d / "nowhere", d / "gw.ini");
                               }},
                      SwapCase{"Removed",
                               [](const std::filesystem::path& d) {
                                 std::filesystem::remove(d / "gw.ini");
                               }},
                      SwapCase{"ReplacedByADirectory",
                               [](const std::filesystem::path& d) {
                                 std::filesystem::remove(d / "gw.ini");
                                 std::filesystem::create_directory(d / "gw.ini");
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinnedFileTest, ALinkThatWasThereAtTheStartIsFollowedAndKept) {
  std::filesystem::create_directory(dir_ / "real");
  const std::string real = PathOf("real/gw.ini");
  WriteFile(real, "a\n");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  std::filesystem::create_symlink("real/gw.ini", dir_ / "gw.ini");
  const std::string link = PathOf("gw.ini");
  PinnedFile file = MustOpen(link);

  Append edit{"b\n", {}};
  EXPECT_EQ(file.Rewrite(edit).outcome, Outcome::kWritten);
  // Renaming a new file onto the link's path would have replaced the link by a plain file; the new
  // file has to go to the place where the link leads.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "a\nb\n");
  EXPECT_EQ(Lstat(real).st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(dir_ / "real"), std::vector<std::string>{"gw.ini"});

  // The link now leads elsewhere: refused, both files as they were.
  WriteFile(PathOf("other"), "other\n");
  std::filesystem::remove(link);
  std::filesystem::create_symlink("other", link);
  Append later{"c\n", {}};
  EXPECT_EQ(file.Rewrite(later).outcome, Outcome::kRefused);
  EXPECT_EQ(ReadFile(real), "a\nb\n");
  EXPECT_EQ(ReadFile(PathOf("other")), "other\n");
}

TEST_F(PinnedFileTest, ASystemFailureIsReportedAndLeavesNoTemporaryFile) {
  std::filesystem::create_directory(dir_ / "conf");
  const std::string path = PathOf("conf/gw.ini");
  WriteFile(path, "a\n");
  PinnedFile file = MustOpen(path);
  // The directory is gone (moved away): the path cannot be opened at all.
  std::filesystem::rename(dir_ / "conf", dir_ / "elsewhere");
  Append edit{"b\n", {}};
  const PinnedFile::Report result = file.Rewrite(edit);
  // A missing directory is a system failure and gives kFailed with the error text, whereas a
  // missing file in an existing directory ("Removed" above) gives kRefused. The message names the
  // directory, not the file.
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_EQ(result.error, "open " + PathOf("conf") + ": No such file or directory");
  EXPECT_EQ(ReadFile(PathOf("elsewhere/gw.ini")), "a\n");
  EXPECT_EQ(Entries(dir_ / "elsewhere"), std::vector<std::string>{"gw.ini"});
}

}  // namespace
}  // namespace halvoren::utils
