// Tests of the slave socket's file handling with real sockets in a temporary
// directory: a stale socket is removed, a live one (another gateway) is left
// alone and fails the start, other files are never touched, the socket is
// created open to everyone without a chmod, and closing removes only the
// socket this listener created.
#include "agent/unix_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "support/temp_dir.h"

namespace halvoren::agent {
namespace {

using testing::ErrorOf;
using testing::ReadFile;
using testing::WriteFile;

class UnixListenerTest : public ::testing::Test {
 public:
  ~UnixListenerTest() override {
    for (int fd : fds_) ::close(fd);
  }

  std::string PathOf(const std::string& name) const { return temp_.File(name); }

  // A Unix socket bound at `path`; listening when `listen` is set. Its
  // descriptor stays open until the test ends.
  int BoundSocket(const std::string& path, bool listen) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    if (listen) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    fds_.push_back(fd);
    return fd;
  }
  // A socket file that nothing listens on any more, as a gateway that was
  // killed leaves behind.
  void MakeStaleSocket(const std::string& path) {
    const int fd = BoundSocket(path, false);
    ::close(fd);
    fds_.pop_back();
  }
  // Whether a client connection to `path` is accepted.
  static bool Connects(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }
  static std::optional<struct stat> Lstat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
  }
  asio::io_context io_;
  testing::TempDir temp_{"listener"};
  std::vector<int> fds_;
};

TEST_F(UnixListenerTest, RemovesAStaleSocketAndListens) {
  const std::string path = PathOf("gw.sock");
  MakeStaleSocket(path);
  ASSERT_FALSE(Connects(path));

  UnixListener listener(io_.get_executor());
  // Binding over the stale file would fail: listening shows it was removed.
  EXPECT_EQ(ErrorOf(listener.Open(path)), std::nullopt);
  EXPECT_TRUE(Connects(path));
}

TEST_F(UnixListenerTest, AnotherListenerKeepsItsSocketAndTheStartFails) {
  const std::string path = PathOf("gw.sock");
  BoundSocket(path, true);
  const ino_t theirs = Lstat(path)->st_ino;

  UnixListener listener(io_.get_executor());
  EXPECT_EQ(ErrorOf(listener.Open(path)),
            "listen unix " + path + ": another process is listening on this socket");
  ASSERT_TRUE(Lstat(path).has_value());
  EXPECT_EQ(Lstat(path)->st_ino, theirs);
  EXPECT_TRUE(Connects(path)) << "the other listener still serves";

  // Closing the listener that failed leaves their socket alone as well.
  listener.Close();
  ASSERT_TRUE(Lstat(path).has_value());
  EXPECT_EQ(Lstat(path)->st_ino, theirs);
}

TEST_F(UnixListenerTest, OtherFilesAtThePathAreNeverRemovedOrChanged) {
  const std::string file = PathOf("gw.sock");
  WriteFile(file, "not a socket");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  UnixListener listener(io_.get_executor());
  const std::optional<std::string> error = ErrorOf(listener.Open(file));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "listen unix " + file + ": Address already in use");
  EXPECT_EQ(ReadFile(file), "not a socket");
  EXPECT_EQ(Lstat(file)->st_mode & 07777, 0600u);

  // A link planted at the path is not followed: its target keeps its mode.
  const std::string target = PathOf("secret");
  WriteFile(target, "secret");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string link = PathOf("link.sock");
  std::filesystem::create_symlink(target, link);
  UnixListener second(io_.get_executor());
  EXPECT_FALSE(second.Open(link).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Lstat(target)->st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(target), "secret");
}

TEST_F(UnixListenerTest, SocketIsOpenToEveryoneWhateverTheUmaskWhichIsRestored) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0777}}) {
    const mode_t old = ::umask(mask);
    const std::string path = PathOf("gw" + std::to_string(mask) + ".sock");
    UnixListener listener(io_.get_executor());
    const std::optional<std::string> error = ErrorOf(listener.Open(path));
    const mode_t after = ::umask(old);
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(after, mask) << "the process's umask is given back";
    ASSERT_TRUE(Lstat(path).has_value());
    EXPECT_TRUE(S_ISSOCK(Lstat(path)->st_mode));
    EXPECT_EQ(Lstat(path)->st_mode & 07777, 0777u) << "umask " << mask;
  }
}

TEST_F(UnixListenerTest, CloseRemovesOnlyTheSocketItCreated) {
  const std::string path = PathOf("gw.sock");
  {
    UnixListener listener(io_.get_executor());
    ASSERT_EQ(ErrorOf(listener.Open(path)), std::nullopt);
    listener.Close();
    EXPECT_FALSE(Lstat(path).has_value());
    listener.Close();  // twice is harmless
  }
  {
    UnixListener listener(io_.get_executor());
    ASSERT_EQ(ErrorOf(listener.Open(path)), std::nullopt);
    // Another gateway took the path over meanwhile (its socket moved in).
    const std::string theirs = PathOf("theirs.sock");
    BoundSocket(theirs, true);
    ASSERT_EQ(::rename(theirs.c_str(), path.c_str()), 0);
    const ino_t their_inode = Lstat(path)->st_ino;
    listener.Close();
    ASSERT_TRUE(Lstat(path).has_value());
    EXPECT_EQ(Lstat(path)->st_ino, their_inode);
  }
  {
    // The destructor closes as Close does.
    auto listener = std::make_unique<UnixListener>(io_.get_executor());
    const std::string own = PathOf("own.sock");
    ASSERT_EQ(ErrorOf(listener->Open(own)), std::nullopt);
    listener.reset();
    EXPECT_FALSE(Lstat(own).has_value());
  }
}

struct StaleCase {
  const char* name;
  void (*make)(UnixListenerTest&, const std::string&);
  StaleSocket want;
  bool file_stays;
};

class RemoveStaleSocketTest : public UnixListenerTest,
                              public ::testing::WithParamInterface<StaleCase> {};

TEST_P(RemoveStaleSocketTest, RemovesOnlyASocketThatRefuses) {
  const std::string path = PathOf("gw.sock");
  GetParam().make(*this, path);
  int probe_error = -1;
  EXPECT_EQ(RemoveStaleSocket(path, &probe_error), GetParam().want);
  EXPECT_EQ(Lstat(path).has_value(), GetParam().file_stays);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveStaleSocketTest,
    ::testing::Values(
        StaleCase{"Nothing", [](UnixListenerTest&, const std::string&) {}, StaleSocket::kNone,
                  false},
        StaleCase{"RegularFile",
                  [](UnixListenerTest&, const std::string& p) { std::ofstream(p) << "x"; },
                  StaleSocket::kNone, true},
        StaleCase{"LinkToAStaleSocket",
                  [](UnixListenerTest& t, const std::string& p) {
                    t.MakeStaleSocket(p + ".real");
                    std::filesystem::create_symlink(p + ".real", p);
                  },
                  StaleSocket::kNone, true},
        StaleCase{"Stale", [](UnixListenerTest& t, const std::string& p) { t.MakeStaleSocket(p); },
                  StaleSocket::kRemoved, false},
        StaleCase{"Listening",
                  [](UnixListenerTest& t, const std::string& p) { t.BoundSocket(p, true); },
                  StaleSocket::kListening, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvoren::agent
