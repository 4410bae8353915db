// The metrics file: written whole with the formatter's text, readable by
// others, no temporary file left behind; a failing write logged when
// failures start and when writing works again, never once per write; a link
// planted at the path replaced, its target left alone; and
// the configuration key that names the file.
#include "agent/metrics_textfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvoren::agent {
namespace {

using testing::ReadFile;

// Each test writes into a fresh temporary folder and compares the file with what AppendMetrics
// gives for the same sources. The tests therefore check how the file is put in place, its mode and
// its neighbours, not the wording of the metrics.
class MetricsTextfileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return temp_.File(name); }
  std::vector<std::string> Entries() const { return testing::EntriesOf(dir_); }
  // The text the formatter gives for `sources`.
  static std::string Expected(const MetricSources& sources) {
    std::string text;
    AppendMetrics(text, GatewayMetricRows(), sources);
    return text;
  }

  testing::TempDir temp_{"metrics"};
  // Initialised from `temp_`, so it has to stay declared after it.
  const std::filesystem::path dir_ = temp_.path();
  GatewayCounters counters_;
};

TEST_F(MetricsTextfileTest, WritesTheWholeTextReadableByOthersAndReplacesIt) {
  MetricsTextfile file(PathOf("halvoren.prom"));
  counters_.slaves_total = 1;
  const MetricSources first{.counters = counters_, .slaves_connected = 1};
  ASSERT_TRUE(file.Write(GatewayMetricRows(), first));
  EXPECT_EQ(ReadFile(PathOf("halvoren.prom")), Expected(first));
  struct stat st {};
  ASSERT_EQ(::stat(PathOf("halvoren.prom").c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries, so that just the permissions
  // are compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the exporter runs as another user";

  // The sources refer to `counters_` rather than hold a copy, so this change also shows through
  // `first`. `Expected(first)` has to be worked out before it.
  counters_.slaves_total = 2;
  const MetricSources second{.counters = counters_, .slaves_connected = 0};
  ASSERT_TRUE(file.Write(GatewayMetricRows(), second));
  EXPECT_EQ(ReadFile(PathOf("halvoren.prom")), Expected(second));
  // The whole listing is compared, so a leftover under whatever name fails the test.
  EXPECT_EQ(Entries(), std::vector<std::string>{"halvoren.prom"}) << "no temporary file left";
}

// A link that another user planted at the metrics path (the folder is shared
// and sticky, like /tmp) is replaced at the next write; its target is neither
// read nor written, whatever it is.
struct PlantedLinkCase {
  // Becomes the last part of the test's name, where gtest accepts no spaces or punctuation.
  std::string name;
  // Where the link points, relative to the test's folder; `target_text`
  // is put there first unless it is empty.
  std::string target;
  // Empty makes the link dangle: nothing is created at the target, and the test later expects it
  // still not to exist.
  std::string target_text;
};

// gtest finds this overload by the argument's type and prints the case by its name in messages,
// not as raw bytes.
void PrintTo(const PlantedLinkCase& c, std::ostream* os) { *os << c.name; }

class MetricsTextfileLinkTest : public MetricsTextfileTest,
                                public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(MetricsTextfileLinkTest, APlantedLinkIsReplacedAndItsTargetLeftAlone) {
  const PlantedLinkCase& c = GetParam();
  // The metrics path lies in `shared`, which gets mode 01777 below. `elsewhere` holds the targets
  // that are outside that folder.
  std::filesystem::create_directory(dir_ / "shared");
  std::filesystem::create_directory(dir_ / "elsewhere");
  ::chmod((dir_ / "shared").c_str(), 01777);
  const std::string path = (dir_ / "shared" / "halvoren.prom").string();
  const std::string target = PathOf(c.target);
  if (!c.target_text.empty()) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. Mode 0600 differs from the 0644 expected of the metrics file, so a mode taken
    // over from the target would show.
    std::ofstream(target) << c.target_text;
    ::chmod(target.c_str(), 0600);
  }
  MetricsTextfile file(path);
  counters_.slaves_total = 3;
  const MetricSources sources{.counters = counters_, .slaves_connected = 2};
  // The first write leaves a regular file, so the link appears under a writer that has already
  // succeeded once.
  ASSERT_TRUE(file.Write(GatewayMetricRows(), sources));

  // Another user swaps the file for a link (as root the test plants it as
  // nobody, as another user would; otherwise as itself).
  std::filesystem::remove(path);
  // Creating a link fails if the name exists, which is why the file is removed first. The target
  // need not exist.
  std::filesystem::create_symlink(target, path);
  if (::geteuid() == 0) {
    // `lchown` changes the owner of the link itself; `chown` would follow it to the target, and
    // fail when it dangles.
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  }

  // Capture starts after the first write, so an empty log speaks for the write over the link
  // alone.
  testing::LogCapture log;
  ASSERT_TRUE(file.Write(GatewayMetricRows(), sources)) << log.Text();
  EXPECT_TRUE(log.Messages().empty()) << log.Text();
  // Asked of the entry itself. Reading the path would follow a link and could not tell the two
  // apart.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(ReadFile(path), Expected(sources)) << "the path holds the metrics again";
  struct stat st {};
  // `lstat` does not follow links, and the wider mask 07777 also catches a set-user, set-group or
  // sticky bit.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the link lends no mode";
  if (c.target_text.empty()) {
    EXPECT_FALSE(std::filesystem::exists(target)) << "a dangling link's target is not created";
  } else {
    EXPECT_EQ(ReadFile(target), c.target_text) << "the link's target is unchanged";
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The folder can also hold `other.prom`, so the listing is not compared whole. A name must go on
  // after "halvoren.prom." to match, which the metrics file itself does not.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "shared")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("halvoren.prom."))
        << "no temporary file left: " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsTextfileLinkTest,
    ::testing::Values(PlantedLinkCase{"ToAFileElsewhere", "elsewhere/passwd", "root:x:0:0\n"},
                      PlantedLinkCase{"DanglingIntoAnotherFolder", "elsewhere/new-file", ""},
                      PlantedLinkCase{"ToAFileBesideIt", "shared/other.prom", "other 1\n"}),
    [](const ::testing::TestParamInfo<PlantedLinkCase>& info) { return info.param.name; });

// A file already at the path keeps its mode; only a link lends none.
TEST_F(MetricsTextfileTest, AnExistingFileKeepsItsMode) {
  const std::string path = PathOf("halvoren.prom");
  std::ofstream(path) << "old\n";
  // 0640 is not the 0644 a new file gets, so a kept mode can be told from a fresh one.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  MetricsTextfile file(path);
  ASSERT_TRUE(file.Write(GatewayMetricRows(), MetricSources{.counters = counters_}));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The steps are functions because the cases are built before a test's folder exists; each receives
// that folder when the test runs.
struct FailureCase {
  std::string name;
  // Makes the path unwritable inside `dir`; returns the path and how to
  // make it writable again.
  std::function<std::string(const std::filesystem::path& dir)> break_path;
  // Has to undo what `break_path` did far enough for a write to the same returned path to succeed.
  std::function<void(const std::filesystem::path& dir)> repair;
  std::string reason;  // the end of the failure line
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class MetricsTextfileFailureTest : public MetricsTextfileTest,
                                   public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MetricsTextfileFailureTest, LogsWhenFailuresStartAndWhenWritingWorksAgain) {
  const FailureCase& c = GetParam();
  const std::string path = c.break_path(dir_);
  MetricsTextfile file(path);
  const MetricSources sources{.counters = counters_};
  testing::LogCapture log;
  // Five failures in a row give one line, the first.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(file.Write(GatewayMetricRows(), sources)) << i;
  std::vector<std::string> messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u) << log.Text();
  EXPECT_TRUE(messages[0].starts_with("failed to write metrics textfile " + path + ": "))
      << messages[0];
  // The reasons are the system's own texts for ENOENT, ENOTDIR and EISDIR.
  EXPECT_TRUE(messages[0].ends_with(c.reason)) << messages[0];

  c.repair(dir_);
  // The same writer recovers without being built anew. The first success logs the second line and
  // the next two add nothing.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(file.Write(GatewayMetricRows(), sources)) << i;
  EXPECT_EQ(ReadFile(path), Expected(sources));
  messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u) << log.Text();
  EXPECT_EQ(messages[1], "metrics textfile " + path + " written again");

  // A second run of failures is logged again, once.
  std::filesystem::remove_all(dir_);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(file.Write(GatewayMetricRows(), sources)) << i;
  // One line for the first run of failures, one for the recovery and one for this run make 3.
  EXPECT_EQ(log.Messages().size(), 3u) << log.Text();
  std::filesystem::create_directory(dir_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsTextfileFailureTest,
    ::testing::Values(FailureCase{"MissingFolder",
                                  [](const std::filesystem::path& dir) {
                                    // The folder is named but not created, and the writer is
                                    // expected not to create it.
                                    return (dir / "not-yet" / "halvoren.prom").string();
                                  },
                                  [](const std::filesystem::path& dir) {
                                    std::filesystem::create_directory(dir / "not-yet");
                                  },
                                  "No such file or directory"},
                      FailureCase{"FolderIsAFile",
                                  [](const std::filesystem::path& dir) {
                                    std::ofstream(dir / "plain") << "x";
                                    return (dir / "plain" / "halvoren.prom").string();
                                  },
                                  [](const std::filesystem::path& dir) {
                                    // The plain file has to go before a folder can take its name.
                                    std::filesystem::remove(dir / "plain");
                                    std::filesystem::create_directory(dir / "plain");
                                  },
                                  "Not a directory"},
                      FailureCase{"PathIsAFolder",
                                  [](const std::filesystem::path& dir) {
                                    // Here the parent folder is fine and the path itself is taken
                                    // by a folder, which a file cannot replace.
                                    std::filesystem::create_directory(dir / "halvoren.prom");
                                    return (dir / "halvoren.prom").string();
                                  },
                                  [](const std::filesystem::path& dir) {
                                    std::filesystem::remove(dir / "halvoren.prom");
                                  },
                                  "Is a directory"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct MapCase {
  std::string ini;
  std::string path;
  // Unset when the document is accepted. An empty `path` without an error means that no file is
  // configured.
  std::optional<std::string> error;
};

class MapMetricsTextfileTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapMetricsTextfileTest, ReadsTheKeyOfSectionMetrics) {
  const MapCase& c = GetParam();
  const utils::Result<utils::IniDocument> doc = utils::IniDocument::Parse(c.ini);
  ASSERT_TRUE(doc) << doc.error();
  const utils::Result<std::string> path = MapMetricsTextfile(*doc);
  EXPECT_EQ(testing::ErrorOf(path), c.error);
  // A failed result is compared as an empty path, so the cases with an error carry "" as their
  // path.
  EXPECT_EQ(path ? *path : std::string(), c.path);
}

// A missing section or key gives an empty path without an error, while a key that is present with
// an empty value is refused. So is a path ending in a slash. A relative path is passed on as
// written.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapMetricsTextfileTest,
    ::testing::Values(
        MapCase{"[HALVOREN]\nserver_port = 1\n", "", std::nullopt},
        MapCase{"[METRICS]\n", "", std::nullopt},
        MapCase{"[METRICS]\ntextfile = /var/lib/node_exporter/halvoren.prom\n",
                "/var/lib/node_exporter/halvoren.prom", std::nullopt},
        MapCase{"[METRICS]\ntextfile = relative.prom\n", "relative.prom", std::nullopt},
        MapCase{"[METRICS]\ntextfile =\n", "",
                R"(key "textfile" in [METRICS]: value "" is not a file path)"},
        MapCase{
            "[METRICS]\ntextfile = /var/lib/node_exporter/\n", "",
            R"(key "textfile" in [METRICS]: value "/var/lib/node_exporter/" is not a file path)"}));

}  // namespace
}  // namespace halvoren::agent
