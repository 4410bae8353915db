// The gateway process end to end: command line, start-up log, configuration,
// signals, the clean-up path, the slave socket, and the slave link while no
// data server session exists (commands are read whole and discarded).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/gateway.h"
#include "support/slave_client.h"

namespace halvoren::testing {
namespace {

// A data server address nobody listens on: the gateway keeps retrying in the
// background while these tests look at the slave side.
std::string UnreachableConfig() {
  TestTimings t;
  // One minute between retries is longer than the 10 s waits in these tests.
  t.retry_delay_ms = 60000;
  return GatewayConfig("127.0.0.1", 1, 3, 4, &t);
}

// Binding alone creates the file; there is no listen, so nobody can connect to it. An ASSERT in a
// helper returns from the helper only: after a failed bind the calling test still runs on.
void MakeStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and one byte is held back, so the path stays terminated. A path longer than
  // sun_path would be cut without an error.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the file stays behind, as after a crash
}

// lstat does not follow links, so a symbolic link to a socket gives false, as does a missing path.
bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The configuration file exists and is complete, which leaves the omitted socket argument as the
// only cause of status 2. The whole log is compared, so one extra line fails the test.
TEST(ProcessEntry, TooFewArgumentsExitsWithStatusTwoAndLogsNothing) {
  TempDir dir;
  std::ofstream(dir.File("gateway.ini")) << UnreachableConfig();
  Gateway gw(dir, {.config_path = dir.File("gateway.ini"), .omit_socket_arg = true});
  EXPECT_EQ(gw.process().Wait(10s), 2);
  EXPECT_EQ(gw.Log(), "-1\n");
}

TEST(ProcessEntry, LogsProcessIdsAndTheConfigurationRecord) {
  TempDir dir;
  Gateway gw(dir, {.config_text = UnreachableConfig()});
  ASSERT_TRUE(gw.WaitForMessage("Data server port: 1"));
  // The parent id is that of the test process itself, so the gateway has to be its direct child,
  // not started through a shell.
  std::string expected_ids = "start agent > pid: " + std::to_string(gw.process().pid()) +
                             ", ppid: " + std::to_string(::getpid());
  auto m = gw.Messages();
  // Seven is the process id line plus the six lines of the configuration record, which Messages()
  // returns as separate entries.
  ASSERT_GE(m.size(), 7u);
  EXPECT_EQ(m[0], expected_ids);
  // One record of six lines: only its first line carries the time stamp.
  std::string log = gw.Log();
  // The record is matched against the raw log because it spans lines: a time stamp on its second
  // or a later line would break the match.
  std::regex record(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Agent Config\n-{22}\nData server host: "
      "127\\.0\\.0\\.1\nData server port: 1\nDomain id: 3\nInstance id: 4\n");
  EXPECT_TRUE(std::regex_search(log, record)) << log;
}

// A file without the [HALVOREN] section is no start-up failure: the host stays empty, the numbers
// become 0, and the gateway listens and keeps running.
TEST(ProcessEntry, MissingSectionStartsWithEmptyValues) {
  TempDir dir;
  Gateway gw(dir, {.config_text = "[OTHER]\nkey = value\n"});
  // The instance id is the last line of the record, so once it is there the text compared below is
  // complete.
  ASSERT_TRUE(gw.WaitForMessage("Instance id: 0"));
  std::string log = gw.Log();
  EXPECT_NE(log.find("Data server host: \nData server port: 0\nDomain id: 0\nInstance id: 0\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(gw.WaitListening());
  EXPECT_TRUE(gw.process().Running());
}

class SignalTest : public ::testing::TestWithParam<int> {};

// Both signals give the same line, so SIGINT too is logged as "got SIGTERM". Unlike a failed
// start, this exit writes no "agent stop" and does not remove the socket file.
TEST_P(SignalTest, LogsGotSigtermExitsZeroAndLeavesTheSocket) {
  TempDir dir;
  Gateway gw(dir, {.config_text = UnreachableConfig()});
  // The signal waits until the gateway listens; otherwise there might be no socket file yet for
  // the last check to find.
  ASSERT_TRUE(gw.WaitListening());
  gw.process().Signal(GetParam());
  EXPECT_EQ(gw.process().Wait(10s), 0);
  EXPECT_EQ(gw.CountMessage("got SIGTERM"), 1);
  EXPECT_EQ(gw.CountMessage("agent stop"), 0);
  EXPECT_TRUE(IsSocket(gw.socket_path()));
}

INSTANTIATE_TEST_SUITE_P(InterruptAndTerminate, SignalTest, ::testing::Values(SIGINT, SIGTERM));

// One way to make the start fail. The prefix is the fixed part of the log line; the reason that
// follows it is only checked to be there.
struct StartFailureCase {
  const char* name;
  const char* config;  // nullptr: no configuration file at all
  bool missing_socket_dir;
  const char* message_prefix;
};

class StartFailureTest : public ::testing::TestWithParam<StartFailureCase> {};

// The failure text is taken from the log itself, as the line before "agent stop", and then
// counted. The test thus needs no exact wording of the reason, yet both copies must be identical.
TEST_P(StartFailureTest, IsLoggedTwiceThenAgentStopAndStatusZero) {
  const auto& c = GetParam();
  TempDir dir;
  GatewayOptions options;
  // A null config selects a path to a file that was never written, while a text, even a faulty
  // one, is handed over as the file's content.
  if (c.config) {
    options.config_text = c.config;
  } else {
    options.config_path = dir.File("no-such.ini");
  }
  if (c.missing_socket_dir) options.socket_path = dir.File("no-such-dir/gw.sock");
  Gateway gw(dir, options);
  EXPECT_EQ(gw.process().Wait(10s), 0);
  auto m = gw.Messages();
  // Two failure lines and "agent stop" make three. The ASSERT also protects the index below, since
  // size() - 2 would wrap around on a shorter log.
  ASSERT_GE(m.size(), 3u) << gw.Log();
  std::string failure = m[m.size() - 2];
  // rfind with position 0 can only match at the start, so this is a starts-with test that does not
  // search the rest of the line.
  EXPECT_EQ(failure.rfind(c.message_prefix, 0), 0u) << gw.Log();
  EXPECT_GT(failure.size(), std::strlen(c.message_prefix)) << "the reason is missing";
  EXPECT_EQ(gw.CountMessage(failure), 2) << gw.Log();
  EXPECT_EQ(m.back(), "agent stop");
}

// Each case breaks one thing: "abc" is no port number, and the socket directory case has a valid
// port so that the start gets as far as opening the socket. The lambda puts the case name into the
// test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    ::testing::Values(StartFailureCase{"Unreadable", nullptr, false,
                                       "failed to read config file: "},
                      StartFailureCase{"Unmappable", "[HALVOREN]\nserver_port = abc\n", false,
                                       "failed to map config file: "},
                      StartFailureCase{"SocketDirectoryMissing", "[HALVOREN]\nserver_port = 1\n",
                                       true, "failed to open unix socket: "}),
    [](const auto& info) { return info.param.name; });

TEST(CleanUp, RemovesAStaleSocketAtTheListeningPathOnly) {
  // TMPDIR joined with an absolute socket path names another file: it must
  // survive, while the stale socket at the listening path goes.
  TempDir dir;
  std::string socket_path = dir.File("gw.sock");
  // The socket path begins with a slash, so plain concatenation gives a valid path: with the
  // directory /d it is /d/tmp/d/gw.sock.
  std::string joined = dir.File("tmp") + socket_path;
  std::filesystem::create_directories(std::filesystem::path(joined).parent_path());
  std::ofstream(joined) << "not ours";
  MakeStaleSocket(socket_path);
  // The missing configuration file makes the start fail, so the gateway cleans up and exits
  // without a signal. The stale socket can therefore only have gone through the clean-up, not
  // through a listener replacing it.
  Gateway gw(dir, {.config_path = dir.File("missing.ini"),
                   .socket_path = socket_path,
                   .env = {{"TMPDIR", dir.File("tmp")}}});
  EXPECT_EQ(gw.process().Wait(10s), 0);
  EXPECT_TRUE(gw.WaitForMessage("agent stop"));
  EXPECT_TRUE(std::filesystem::exists(joined));
  EXPECT_FALSE(std::filesystem::exists(socket_path));
}

// The working directory and TMPDIR are the same directory here, so "gw.sock" names the one stale
// file whichever of them it is joined with. TMPDIR ends in a slash, so joining must cope with that
// as well.
TEST(CleanUp, RelativeSocketPathInTmpdirIsRemoved) {
  TempDir dir;
  MakeStaleSocket(dir.File("gw.sock"));
  Gateway gw(dir, {.config_path = dir.File("missing.ini"),
                   .socket_path = "gw.sock",
                   .working_dir = dir.path(),
                   .env = {{"TMPDIR", dir.path() + "/"}}});
  EXPECT_EQ(gw.process().Wait(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("gw.sock")));
}

// The content is compared, not just the existence, so emptying or rewriting the file would fail
// the test too.
TEST(CleanUp, NeverRemovesARegularFileAtTheSocketPath) {
  TempDir dir;
  std::ofstream(dir.File("gw.sock")) << "precious";
  Gateway gw(dir, {.config_path = dir.File("missing.ini")});
  EXPECT_EQ(gw.process().Wait(10s), 0);
  EXPECT_EQ(ReadFile(dir.File("gw.sock")), "precious");
}

TEST(Listener, ReplacesAStaleSocketAndOpensItToEveryone) {
  TempDir dir;
  MakeStaleSocket(dir.File("gw.sock"));
  // With umask 077 a new socket would get at most mode 0700. Finding 0777 below shows that the
  // gateway does not leave the mode to the umask it inherits.
  Gateway gw(dir, {.config_text = UnreachableConfig(), .umask = 077});
  ASSERT_TRUE(gw.WaitListening());
  struct stat st {};
  ASSERT_EQ(::stat(gw.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST(Listener, AnotherGatewayListeningKeepsItsSocketAndTheSecondStartFails) {
  TempDir first_dir;
  Gateway first(first_dir, {.config_text = UnreachableConfig()});
  ASSERT_TRUE(first.WaitListening());
  struct stat before {};
  ASSERT_EQ(::lstat(first.socket_path().c_str(), &before), 0);

  TempDir second_dir;
  // The second gateway has its own directory and configuration and shares only the socket path, so
  // that path is the sole conflict.
  Gateway second(second_dir,
                 {.config_text = UnreachableConfig(), .socket_path = first.socket_path()});
  EXPECT_EQ(second.process().Wait(10s), 0);
  const std::string failure = "failed to open unix socket: listen unix " + first.socket_path() +
                              ": another process is listening on this socket";
  EXPECT_EQ(second.CountMessage(failure), 2) << second.Log();
  EXPECT_TRUE(second.WaitForMessage("agent stop"));

  // The first gateway keeps its socket file and goes on serving slaves.
  struct stat after {};
  ASSERT_EQ(::lstat(first.socket_path().c_str(), &after), 0);
  // An unchanged inode number shows that the file was not removed and created anew under the same
  // name.
  EXPECT_EQ(after.st_ino, before.st_ino);
  SlaveClient slave(first.socket_path());
  ASSERT_TRUE(slave.Handshake(61));
  EXPECT_TRUE(first.WaitForMessage("slave connected(pid: 61)")) << first.Log();
}

// --- the slave link while no session exists ---

class SlaveLinkTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can rely on a listening
  // gateway. WaitListening connects once itself, which leaves a handshake error in the log before
  // the test begins.
  void SetUp() override {
    gw_ = std::make_unique<Gateway>(dir_, GatewayOptions{.config_text = UnreachableConfig()});
    ASSERT_TRUE(gw_->WaitListening());
  }
  // Declared before gw_ and so destroyed after it: the directory outlives the gateway that uses
  // it.
  TempDir dir_;
  std::unique_ptr<Gateway> gw_;
};

// The bytes are a std::string because they may contain zeros, which a C string would end at.
struct HandshakeCase {
  const char* name;
  std::string bytes;
  const char* expected;      // the log message
  bool close_after = false;  // end our side after sending
};

// SlaveLinkTest is already a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class HandshakeTest : public SlaveLinkTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, LogsTheOutcome) {
  const auto& c = GetParam();
  SlaveClient slave(gw_->socket_path());
  ASSERT_TRUE(slave.SendRaw(c.bytes));
  // Only the sending side is shut, so the client can still see the gateway close the connection.
  if (c.close_after) slave.ShutdownWrite();
  EXPECT_TRUE(gw_->WaitForMessage(c.expected)) << gw_->Log();
  // The fixture's probe logs this same line, so the message alone does not prove that this slave
  // was refused. The closed connection and the absence of "slave connected" do.
  if (std::string(c.expected) == "slave occur error in handshake") {
    EXPECT_TRUE(slave.WaitClosed());
    EXPECT_EQ(gw_->Log().find("slave connected"), std::string::npos);
  }
}

// A message is a length byte, the name, a four-byte parameter length and the parameter.
// "LengthCutShort" holds 1 + 8 + 2 = 11 bytes, half of the parameter length, and must close its
// side since the gateway would otherwise wait for the rest. The explicit sizes keep the zeros in
// the strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"Accepted", SlaveClient::Encode("halvoren", R"({"version":1,"pid":77})"),
                      "slave connected(pid: 77)"},
        HandshakeCase{"WithoutPid", SlaveClient::Encode("halvoren", R"({"version":1})"),
                      "slave connected(pid: 0)"},
        HandshakeCase{"KeysInCapitals", SlaveClient::Encode("halvoren", R"({"VERSION":1,"PID":9})"),
                      "slave connected(pid: 9)"},
        HandshakeCase{"UnsupportedVersion",
                      SlaveClient::Encode("halvoren", R"({"version":2,"pid":77})"),
                      "slave occur error in handshake"},
        HandshakeCase{"BrokenJson", SlaveClient::Encode("halvoren", R"({"version":1,)"),
                      "slave occur error in handshake"},
        // Another name: refused before its parameter, which never comes.
        HandshakeCase{"OtherName", std::string("\x05hello", 6), "slave occur error in handshake"},
        HandshakeCase{"LengthCutShort", std::string("\x08halvoren\x00\x00", 11),
                      "slave occur error in handshake", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SlaveLinkTest, HandshakeIsCheckedOnlyAfterItHasArrived) {
  // The fixture's probe connection (WaitListening) is logged first.
  ASSERT_TRUE(gw_->WaitForMessage("slave occur error in handshake"));
  // Only the slave lines count: the data server's connection attempts log
  // their own lines at their own pace.
  const auto slave_lines = [&] {
    return std::ranges::count_if(gw_->Messages(),
                                 [](const std::string& m) { return m.starts_with("slave"); });
  };
  const auto logged_before = slave_lines();
  SlaveClient slave(gw_->socket_path());
  // Nothing sent yet: the connection stays open and nothing is logged.
  EXPECT_FALSE(slave.WaitClosed(300ms));
  EXPECT_EQ(slave_lines(), logged_before) << gw_->Log();
  ASSERT_TRUE(slave.Handshake(5));
  EXPECT_TRUE(gw_->WaitForMessage("slave connected(pid: 5)"));
}

TEST_F(SlaveLinkTest, LargeParameterInPiecesIsDroppedAndTheNextMessageReadIntact) {
  SlaveClient slave(gw_->socket_path());
  ASSERT_TRUE(slave.Handshake(7));
  ASSERT_TRUE(gw_->WaitForMessage("slave connected(pid: 7)"));

  std::string big = "{\"profiler\":\"" + std::string(600 * 1024, 'x') + "\"}";
  std::string message = SlaveClient::Encode("end_transaction", big);
  // Dribble it in uneven pieces; the last piece shares its packet with a
  // whole second command and a zero name length (a disconnection).
  size_t pos = 0;
  // The pieces are 1, 10, 37, 118... bytes long, so the first ends after the name length and the
  // second inside the name. The margin of 10 leaves a rest for the tail.
  for (size_t piece = 1; pos + piece < message.size() - 10; piece = piece * 3 + 7) {
    ASSERT_TRUE(slave.SendRaw(message.substr(pos, piece)));
    pos += piece;
  }
  std::string tail = message.substr(pos) + SlaveClient::Encode("record_text", R"({"type":1})");
  tail.push_back('\0');
  ASSERT_TRUE(slave.SendRaw(tail));
  // The gateway must see the zero-length name while our side is still open.
  EXPECT_TRUE(gw_->WaitForMessage("slave disconnected(pid: 7)")) << gw_->Log();
  EXPECT_TRUE(slave.WaitClosed());
}

// The slave leaves without sending a zero name length; a plain close must log the same
// disconnection line.
TEST_F(SlaveLinkTest, ClosingTheConnectionLogsTheDisconnection) {
  SlaveClient slave(gw_->socket_path());
  ASSERT_TRUE(slave.Handshake(12));
  ASSERT_TRUE(slave.Send("start_transaction", "{}"));
  ASSERT_TRUE(gw_->WaitForMessage("slave connected(pid: 12)"));
  slave.Close();
  EXPECT_TRUE(gw_->WaitForMessage("slave disconnected(pid: 12)"));
}

TEST_F(SlaveLinkTest, ParameterOverTheBoundClosesTheConnection) {
  SlaveClient slave(gw_->socket_path());
  ASSERT_TRUE(slave.Handshake(8));
  // The message has 1 + 15 + 4 = 20 bytes and no parameter follows, so the gateway must decide on
  // the announced length alone. The literal is split because "\x0fe" would be read as one longer
  // hex escape.
  ASSERT_TRUE(
      slave.SendRaw(std::string("\x0f"
                                "end_transaction"
                                "\xff\xff\xff\xff",
                                20)));
  EXPECT_TRUE(slave.WaitClosed());
  EXPECT_TRUE(gw_->WaitForMessage(
      "slave(pid: 8) announced a parameter of 4294967295 bytes, over the limit of 67108864: "
      "closing its connection"))
      << gw_->Log();
  // The gateway itself goes on serving.
  SlaveClient next(gw_->socket_path());
  ASSERT_TRUE(next.Handshake(9));
  EXPECT_TRUE(gw_->WaitForMessage("slave connected(pid: 9)"));
}

TEST_F(SlaveLinkTest, ManySlavesAtOnce) {
  // Holding the clients here keeps all 50 connections open together until the loop below closes
  // them.
  std::vector<std::unique_ptr<SlaveClient>> slaves;
  for (int i = 1; i <= 50; ++i) {
    slaves.push_back(std::make_unique<SlaveClient>(gw_->socket_path()));
    ASSERT_TRUE(slaves.back()->Handshake(1000 + i));
  }
  EXPECT_TRUE(gw_->WaitForMessage("slave connected(pid: 1050)"));
  for (auto& s : slaves) s->Close();
  EXPECT_TRUE(gw_->WaitForMessage("slave disconnected(pid: 1050)"));
  EXPECT_TRUE(gw_->WaitForMessage("slave disconnected(pid: 1001)"));
}

}  // namespace
}  // namespace halvoren::testing
