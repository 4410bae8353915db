// The data server link over TLS, with certificates made for the test: a
// session, a request from the data server and its answer, and a transaction
// arrive as over the plain link; every handshake that must fail (an unknown
// CA, another name, an expired certificate, a plain server, a missing client
// certificate) gives its one line and a retry while the slaves are still
// read; a stalled TLS server is given up like a stalled plain one; and a
// TLS configuration that cannot work stops the start.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "faults/fault_fixture.h"
#include "support/sending_slaves.h"
#include "support/test_certificates.h"

namespace halvoren::testing {
namespace {

class TlsLinkTest : public FaultTest {
 protected:
  TlsLinkTest() : pki_(dir_) {}

  // Starts a collector with `collector_options` and a gateway whose
  // configuration ends with `tls_section` (keys of [TLS]) and connects to
  // `host`.
  void Start(std::vector<std::string> collector_options, const std::string& tls_section,
             TestTimings timings = FastTimings(), const std::string& host = "127.0.0.1") {
    collector_ = std::make_unique<Collector>(dir_, std::move(collector_options));
    const std::string config =
        GatewayConfig(host, collector_->port(), 1, 1, &timings) + "\n[TLS]\n" + tls_section;
    gateway_ = std::make_unique<Gateway>(dir_, GatewayOptions{.config_text = config});
  }

  std::string TrustTestCa() const { return "enabled = true\nca_file = " + pki_.Ca() + "\n"; }

  // Sends a request from the collector and returns the id it was given.
  int64_t SendRequest(const std::string& command) {
    const int before = collector_->Count(IsEvent("sent"));
    collector_->Command(command);
    EXPECT_TRUE(collector_->WaitFor(IsEvent("sent"), 10s, before + 1));
    simdjson::dom::parser parser;
    return IntField(parser.parse(collector_->Matching(IsEvent("sent")).back()).value(),
                    "request_id");
  }

  TestCertificates pki_;
};

struct WorkingCase {
  const char* name;
  const char* host;         // server_address
  const char* extra_keys;   // more keys of [TLS]
  const char* tls_version;  // what the collector reports
};

class TlsSessionTest : public TlsLinkTest, public ::testing::WithParamInterface<WorkingCase> {};

TEST_P(TlsSessionTest, CarriesTheSessionRequestsAndTransactions) {
  const WorkingCase& c = GetParam();
  Start(pki_.CollectorOptions("server"), TrustTestCa() + c.extra_keys, FastTimings(), c.host);
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 20s)) << gateway_->Log();
  ASSERT_TRUE(collector_->WaitFor(IsEvent("tls")));
  const std::vector<std::string> handshakes = collector_->Matching(IsEvent("tls"));
  ASSERT_EQ(handshakes.size(), 1u);
  simdjson::dom::parser parser;
  EXPECT_EQ(StringField(parser.parse(handshakes[0]).value(), "version"), c.tls_version)
      << handshakes[0];

  // A request of the data server (forget the texts) is answered on the link.
  const int64_t id = SendRequest("request 721 1");
  ASSERT_TRUE(collector_->WaitFor(IsResponseTo(static_cast<int>(id)))) << gateway_->Log();
  EXPECT_EQ(ValueJson(collector_->Matching(IsResponseTo(static_cast<int>(id))).front()), "null");
  EXPECT_TRUE(TransactionArrives(7007007)) << gateway_->Log();
  // Keep-alives go out over TLS too.
  EXPECT_TRUE(collector_->WaitFor(IsEvent("keepalive")));
  EXPECT_EQ(collector_->Count(IsEvent("connected")), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsSessionTest,
    ::testing::Values(WorkingCase{"AddressAsName", "127.0.0.1", "", "TLSv1.3"},
                      WorkingCase{"ServerNameKey", "127.0.0.1", "server_name = localhost\n",
                                  "TLSv1.3"},
                      WorkingCase{"HostNameAsName", "localhost", "", "TLSv1.3"},
                      WorkingCase{"AtLeast13", "127.0.0.1", "min_version = 1.3\n", "TLSv1.3"}),
    [](const auto& info) { return info.param.name; });

struct FailingCase {
  const char* name;
  const char* server_cert;  // nullptr: a plain server
  bool trust_other_ca;
  const char* line;
};

class TlsHandshakeFailureTest : public TlsLinkTest,
                                public ::testing::WithParamInterface<FailingCase> {};

// Each failure is logged once per attempt with its reason, retried like a
// refused connection, and meanwhile the slaves are read as without session.
TEST_P(TlsHandshakeFailureTest, LogsTheReasonRetriesAndKeepsReadingSlaves) {
  const FailingCase& c = GetParam();
  TestTimings t = FastTimings();
  t.retry_delay_ms = 300;
  std::vector<std::string> collector_options;
  if (c.server_cert) collector_options = pki_.CollectorOptions(c.server_cert);
  Start(collector_options,
        "enabled = true\nca_file = " + (c.trust_other_ca ? pki_.OtherCa() : pki_.Ca()) + "\n", t);
  ASSERT_TRUE(gateway_->WaitListening());
  ASSERT_TRUE(gateway_->WaitForMessage(c.line, 20s, 2)) << gateway_->Log();
  EXPECT_GE(gateway_->CountMessagePrefix(kRetryLinePrefix), 1) << gateway_->Log();
  EXPECT_EQ(gateway_->CountMessage("data server connection error"), 0)
      << "one line per failed attempt\n"
      << gateway_->Log();
  EXPECT_EQ(gateway_->CountMessage(kSessionLine), 0);

  SendingSlaves slaves(gateway_->socket_path(), 1, 0, 900, 500);
  ASSERT_TRUE(WaitUntil([&] { return slaves.Sent() >= 200; }, 30s));
  ASSERT_TRUE(gateway_->WaitForMessage(c.line, 20s, 4)) << "still retrying\n" << gateway_->Log();
  ASSERT_NO_FATAL_FAILURE(StopSlaves(slaves, 900, 1));
  std::map<std::string, int64_t> counters = Counters();
  EXPECT_EQ(counters["transactions_dropped_no_session"], slaves.Sent()) << NotableLog();
  EXPECT_TRUE(GatewayRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHandshakeFailureTest,
    ::testing::Values(
        FailingCase{"UnknownCa", "server", true,
                    "data server TLS handshake failed: certificate verify failed (unable to get "
                    "local issuer certificate)"},
        FailingCase{"WrongName", "other-name", false,
                    "data server TLS handshake failed: certificate verify failed (IP address "
                    "mismatch)"},
        FailingCase{"Expired", "expired", false,
                    "data server TLS handshake failed: certificate verify failed (certificate "
                    "has expired)"},
        FailingCase{"PlainServer", nullptr, false,
                    "data server TLS handshake failed: wrong version number"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TlsLinkTest, MutualTlsWorksWithTheClientCertificateOnly) {
  TestTimings t = FastTimings();
  t.retry_delay_ms = 300;
  Start(pki_.CollectorOptions("server", pki_.Ca()),
        TrustTestCa() + "cert_file = " + pki_.Cert("client") +
            "\nkey_file = " + pki_.Key("client") + "\n",
        t);
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 20s)) << gateway_->Log();
  simdjson::dom::parser parser;
  const std::vector<std::string> handshakes = collector_->Matching(IsEvent("tls"));
  ASSERT_EQ(handshakes.size(), 1u);
  bool presented = false;
  ASSERT_EQ(parser.parse(handshakes[0])["client_certificate"].get(presented), simdjson::SUCCESS);
  EXPECT_TRUE(presented);
  EXPECT_TRUE(TransactionArrives(8008008)) << gateway_->Log();
}

TEST_F(TlsLinkTest, MutualTlsWithoutAClientCertificateFailsWithAClearLine) {
  TestTimings t = FastTimings();
  t.retry_delay_ms = 300;
  Start(pki_.CollectorOptions("server", pki_.Ca()), TrustTestCa(), t);
  const std::string line = "data server TLS handshake failed: tlsv13 alert certificate required";
  ASSERT_TRUE(gateway_->WaitForMessage(line, 20s, 2)) << gateway_->Log();
  EXPECT_GE(gateway_->CountMessagePrefix(kRetryLinePrefix), 1);
  EXPECT_EQ(gateway_->CountMessage(kSessionLine), 0);
  EXPECT_EQ(gateway_->CountMessage("failed to read data server"), 0) << gateway_->Log();
}

TEST_F(TlsLinkTest, StalledTlsServerIsAbandonedAfterTheDeadline) {
  TestTimings t = FastTimings();
  t.retry_delay_ms = 1000;
  t.stall_deadline_ms = 1500;
  Start(pki_.CollectorOptions("server"), TrustTestCa(), t);
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 20s)) << gateway_->Log();
  ASSERT_NO_FATAL_FAILURE(PauseDataServer());
  SendingSlaves slaves(gateway_->socket_path(), 2, 0, 800, 1000000000);

  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 60s, 2)) << NotableLog();
  ASSERT_EQ(MessagesStartingWith("data server link stalled: ").size(), 1u) << NotableLog();
  EXPECT_TRUE(collector_->WaitFor(IsEvent("tls"), 10s, 2));
  ASSERT_NO_FATAL_FAILURE(StopSlaves(slaves, 800, 2));
  std::map<std::string, int64_t> c = Counters();
  EXPECT_EQ(c["links_stalled"], 1);
  EXPECT_GT(c["frames_abandoned"], 0);
  std::string why;
  EXPECT_TRUE(WaitUntil([&] { return LedgerBalances(Counters(), slaves.Sent(), why); }, 60s))
      << why;
}

// Slaves that send flat out: each wake-up's frames (several slaves'
// transactions, many records) are encrypted at once and written in one
// system call where the socket takes them. Every transaction arrives once,
// each slave's in the order sent, and nothing is dropped or lost.
TEST_F(TlsLinkTest, BurstsFromManySlavesArriveWholeAndInOrder) {
  Start(pki_.CollectorOptions("server"), TrustTestCa());
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 20s)) << gateway_->Log();
  constexpr int kSlaves = 4;
  constexpr int kEach = 300;  // about 4 MB for the link: within the outbound queue
  constexpr int64_t kTxidsPerSlave = 1000000;
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSlaves; ++i) {
    senders.emplace_back([this, i, &sent] {
      SlaveClient slave(gateway_->socket_path());
      if (!slave.Handshake(900 + i)) return;
      for (int k = 0; k < kEach; ++k) {
        const int64_t txid = (i + 1) * kTxidsPerSlave + k;
        if (!slave.Send("end_transaction", SampleEndTransaction(txid))) return;
        ++sent;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  ASSERT_EQ(sent.load(), kSlaves * kEach);
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 60s, kSlaves * kEach)) << NotableLog();

  std::vector<int64_t> last(kSlaves, -1);
  int arrived = 0;
  simdjson::dom::parser parser;
  for (const std::string& line : collector_->Matching(IsRecord("transaction"))) {
    int64_t txid = 0;
    ASSERT_EQ(parser.parse(line)["value"]["txid"].get(txid), simdjson::SUCCESS) << line;
    const int64_t slave = txid / kTxidsPerSlave - 1;
    ASSERT_TRUE(slave >= 0 && slave < kSlaves) << line;
    EXPECT_EQ(txid % kTxidsPerSlave, last[slave] + 1) << "slave " << slave << " out of order";
    last[slave] = txid % kTxidsPerSlave;
    ++arrived;
  }
  EXPECT_EQ(arrived, kSlaves * kEach);
  std::map<std::string, int64_t> c = Counters();
  EXPECT_EQ(c["transactions_sent"], kSlaves * kEach);
  EXPECT_EQ(c["frames_dropped"], 0);
  EXPECT_EQ(c["frames_abandoned"], 0);
  EXPECT_EQ(MessagesStartingWith("data server stalled").size(), 0u) << NotableLog();
}

struct ConfigCase {
  const char* name;
  // Keys of [TLS]; {ca}, {server_cert}, {server_key}, {client_key} and
  // {open_key} are replaced with the files of the test's PKI.
  const char* keys;
  const char* error;  // after "failed to map config file: ", same replacements
};

class TlsConfigTest : public TlsLinkTest, public ::testing::WithParamInterface<ConfigCase> {
 protected:
  std::string Fill(std::string text) {
    const std::pair<std::string, std::string> names[] = {
        {"{ca}", pki_.Ca()},
        {"{server_cert}", pki_.Cert("server")},
        {"{server_key}", pki_.Key("server")},
        {"{client_key}", pki_.Key("client")},
        {"{open_key}", OpenKey()},
        {"{missing}", dir_.File("missing.pem")},
    };
    for (const auto& [from, to] : names) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from)) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }
  // A copy of the server's key that group and others may read.
  std::string OpenKey() {
    const std::string path = dir_.File("open.key");
    if (!std::ifstream(path)) {
      std::ofstream(path) << ReadFile(pki_.Key("server"));
      ::chmod(path.c_str(), 0644);
    }
    return path;
  }
};

TEST_P(TlsConfigTest, StopsTheStartWithItsLine) {
  const ConfigCase& c = GetParam();
  const std::string config = GatewayConfig("127.0.0.1", 1, 1, 1) + "\n[TLS]\n" + Fill(c.keys);
  Gateway gw(dir_, GatewayOptions{.config_text = config});
  EXPECT_EQ(gw.process().Wait(10s), 0);
  const std::string line = "failed to map config file: " + Fill(c.error);
  EXPECT_EQ(gw.CountMessage(line), 2) << gw.Log();
  const std::vector<std::string> messages = gw.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "agent stop");
  EXPECT_EQ(gw.Log().find("PRIVATE KEY"), std::string::npos) << "key material logged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsConfigTest,
    ::testing::Values(
        ConfigCase{"UnreadableCa", "enabled = true\nca_file = {missing}\n",
                   "key \"ca_file\" in [TLS]: \"{missing}\" cannot be read: No such file or "
                   "directory"},
        ConfigCase{"CaFileWithoutCertificates", "enabled = true\nca_file = {server_key}\n",
                   "key \"ca_file\" in [TLS]: \"{server_key}\" holds no usable certificate: no "
                   "certificate or crl found"},
        ConfigCase{"KeyNotMatchingCertificate",
                   "enabled = true\nca_file = {ca}\ncert_file = {server_cert}\nkey_file = "
                   "{client_key}\n",
                   "key \"key_file\" in [TLS]: \"{client_key}\" does not match the certificate "
                   "of \"{server_cert}\""},
        ConfigCase{"KeyReadableByOthers",
                   "enabled = true\nca_file = {ca}\ncert_file = {server_cert}\nkey_file = "
                   "{open_key}\n",
                   "key \"key_file\" in [TLS]: \"{open_key}\" is open to group or others (mode "
                   "0644): a private key must be readable by its owner only (chmod 600)"},
        ConfigCase{"CertificateWithoutKey", "enabled = true\ncert_file = {server_cert}\n",
                   "keys \"cert_file\" and \"key_file\" in [TLS] go together: set both or "
                   "neither"},
        ConfigCase{"UnknownMinVersion", "enabled = true\nmin_version = 1.1\n",
                   "key \"min_version\" in [TLS]: value \"1.1\" is not 1.2 or 1.3"},
        ConfigCase{"UnknownSwitch", "enabled = maybe\n",
                   "key \"enabled\" in [TLS]: value \"maybe\" is not true or false"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvoren::testing
