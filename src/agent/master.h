// Master: the gateway's one central object. It owns the slave registry, the
// confirmed data server connection, the arrival counters and the text
// storage; it runs the slave listener (Start) and the data server session
// management (the link supervisor, ConnectServer and the data server's
// request handlers).
//
// Everything runs on one thread. State shared between tasks is changed only
// between two suspension points, which is what keeps the registry, the slave
// lists and the counters consistent without locks.
#pragma once

#include <simdjson.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/arrival_window.h"
#include "agent/carry_over.h"
#include "agent/counters.h"
#include "agent/layer.h"
#include "agent/link_supervisor.h"
#include "agent/master_context.h"
#include "agent/metrics.h"
#include "agent/param_budget.h"
#include "agent/slave_host.h"
#include "agent/slave_registry.h"
#include "agent/spool/spool.h"
#include "agent/spool/spool_config.h"
#include "agent/timings.h"
#include "protocol/protocol.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/text_storage.h"
#include "utils/result.h"
#include "utils/system_stats.h"

namespace halvoren::agent {

class UnixListener;

class Master : public SlaveHost {
 public:
  // `NewMaster`. The process creates one master, which lives as long as the
  // process. `stats` reads the host's and the slaves' figures (the /proc
  // reader when null).
  Master(asio::any_io_executor executor, int16_t instId, std::string domainFilePath, bool debugMode,
         MasterContext context, Timings timings,
         std::unique_ptr<utils::SystemStats> stats = nullptr);
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  ~Master() override;

  // Starts the two reporting loops, prepares the slave socket and accepts
  // slaves for as long as the process lives. Ends only by throwing
  // Failure("failed to open unix socket: ...").
  asio::awaitable<void> Start();

  // The system metrics loop: once per report period, the host's CPU shares
  // (kind 12), a real-time metric of the slaves' CPU and memory and the
  // host's load and memory (103), and the slaves' summed database counts
  // (206). Ends when the host CPU times cannot be read, or when the watchdog
  // finds no slave for longer than the grace period outside debug mode ("agent
  // down: slave not found", which also replaces a held connection). A failed
  // write reconnects and the loop goes on.
  asio::awaitable<void> agentLoop();
  // The active service loop: once per report period, every slave's running
  // transactions in one ActiveServices record (kind 5) and the arrival rate
  // of the last three periods (real-time metric key 601). A failed write
  // reconnects and the loop goes on; a report too big for one request is
  // logged and dropped. Each period it also writes the summaries of the
  // throttled log lines that are due.
  asio::awaitable<void> activeServiceLoop();

  // The metrics loop: writes the gateway's metrics to `textfile` at once and
  // then once per report period, with or without a data server session,
  // until the master is stopped. A failed write is logged (see
  // MetricsTextfile) and the loop goes on.
  asio::awaitable<void> metricsLoop(std::string textfile);
  // The counters and the figures of this moment that the metrics show.
  MetricSources metricSources();

  // Ends the reporting loops at once (each returns from its wait) and gives up
  // the data server connection. Whoever owns a master that is to go away
  // first stops it and lets its loops end.
  void Stop();

  // Stops listening on the slave socket and removes its file, if it is still
  // the one Start created. For the process's exit, which skips destructors.
  void CloseListener();

  // The data server connection whose session is confirmed, or null while
  // there is none (slaves' commands are then read and discarded).
  std::shared_ptr<protocol::TavixProtocol> protocol() const override { return link_.confirmed(); }

  // The link supervisor's task: connects the data server, retries, replaces
  // broken and stalled links, for as long as the master runs.
  asio::awaitable<void> SuperviseLink() { return link_.Run(); }

  // One attempt: opens a new data server connection (within
  // timings().connect_timeout for the connect and the preface), installs the
  // handlers of the data server's requests, asks for a session and starts the
  // reader. Returns the connection; a failure is logged where raised and
  // thrown. The link supervisor calls it and retries.
  asio::awaitable<std::shared_ptr<protocol::TavixProtocol>> ConnectServer(MasterContext context);

  // `conn` failed (a read or write, or the watchdog's verdict): the link
  // supervisor replaces it. Never suspends; a connection already replaced is
  // ignored, and many reports of one failure cost one reconnection.
  void ReportBroken(const std::shared_ptr<protocol::TavixProtocol>& conn) {
    link_.ReportBroken(conn);
  }

  // The link as a metrics writer sees it: whether a session is confirmed,
  // the supervisor's state, the bytes queued for the data server and the
  // last time the link drained (see FrameWriter::LastDrained).
  bool sessionConfirmed() const { return link_.confirmed() != nullptr; }
  LinkSupervisor::State linkState() const { return link_.state(); }
  size_t linkQueuedBytes() const { return link_.current() ? link_.current()->QueuedBytes() : 0; }
  std::optional<std::chrono::steady_clock::time_point> linkLastDrained() const {
    if (!link_.current()) return std::nullopt;
    return link_.current()->LastDrained();
  }

  // Forwards the data server's question about one running transaction
  // (request 500/20, a Map whose "txid" is an Int64) to every slave that
  // runs it. Answers nothing itself: the slave's reply becomes the response.
  void ActiveServiceDetail(uint32_t request_id, const wire::Type* value);

  // The process-wide text storage.
  records::TextStorage& text_storage() override { return text_storage_; }

  // What the gateway has done since it started.
  GatewayCounters& counters() override { return counters_; }
  SlaveLogThrottles& slaveLogs() override { return slave_logs_; }
  // The counters as the one line that SIGUSR1 logs.
  std::string CountersLine() const {
    return FormatCounters(counters_, registry_.Size(), std::chrono::steady_clock::now());
  }

  // Opens the spool of `settings` (nothing when it is off); fails with the
  // error text when its directory does not pass. Called once, before Start.
  utils::Status OpenSpool(const SpoolSettings& settings);
  // Closes the spool: with a `dir`, what it holds in memory is written to
  // disk first, so that the next run replays it. For the process's exit.
  void CloseSpool() { spool_.reset(); }
  bool spoolOn() const override { return spool_ != nullptr; }
  bool spoolFirst() const override {
    return spool_ != nullptr && (!link_.confirmed() || replay_batch_ || !spool_->Empty());
  }
  // Keeps `batch` in the spool and, while a session is confirmed, starts
  // the replay if it does not run.
  void toSpool(protocol::FrameBatch batch) override;
  protocol::StreamIdSource& spoolIds() override { return spool_ids_; }
  // Starts the replay of the spool on the confirmed session unless it runs,
  // the spool is empty or there is no session.
  void StartReplay();

  // The memory all slaves' parameters may hold at once.
  ParamBudget& param_budget() override { return param_budget_; }
  std::chrono::milliseconds param_body_timeout() const override {
    return timings_.param_body_timeout;
  }
  MinRate param_min_rate() const override {
    return {.grace = timings_.param_rate_grace, .bytes_per_second = timings_.param_min_rate};
  }

  // A slave enters when its connection is accepted and leaves when its task
  // ends.
  SlaveRegistry::List::iterator AddSlave(std::shared_ptr<Slave> slave) override {
    return registry_.Add(std::move(slave));
  }
  void RemoveSlave(SlaveRegistry::List::iterator position) override { registry_.Remove(position); }
  const SlaveRegistry& slaves() const { return registry_; }

  // Counts one transaction arrival in the current second's slot.
  void recordActiveServiceCount() override { arrivals_.Count(); }
  // The arrivals counted in the current second's slot so far.
  uint64_t currentArrivalCount() const { return arrivals_.Current(); }

  int16_t instanceId() const override { return instanceId_; }
  bool debugMode() const { return debugMode_; }
  const MasterContext& context() const { return context_; }
  const Timings& timings() const { return timings_; }
  asio::any_io_executor executor() const { return executor_; }

  // The profile record that "end_transaction" decodes into and encodes from,
  // reused so its buffers are allocated once. Used only between two
  // suspension points.
  profile::Data& profile_data() override { return profile_data_; }

  // One JSON parser for every slave: parameters are decoded without
  // suspending, so no two slaves ever use it at the same time, and its
  // buffers are paid for once rather than per connection.
  simdjson::dom::parser& json_parser() override { return json_parser_; }
  // The reader that takes an "end_transaction" parameter in one pass, shared
  // like the parser.
  command::OnePassReader& one_pass_reader() override { return one_pass_reader_; }

  // The batch every slave command builds its requests into and sends from
  // before it could suspend; its memory is kept for the next command.
  protocol::RequestBatch& request_batch() override { return request_batch_; }

 private:
  void registerRequestHandlers(protocol::TavixProtocol& conn);
  // The session handler: confirms the session, or logs a refusal; writes an
  // assigned instance id back into the configuration file.
  asio::awaitable<void> onSessionResponse(MasterContext context,
                                          std::shared_ptr<protocol::TavixProtocol> conn,
                                          wire::TypePtr value);
  // Writes a loop's report; a failed write is reported to the link
  // supervisor. False once the master is stopped.
  asio::awaitable<bool> sendReport(std::shared_ptr<protocol::TavixProtocol> conn,
                                   protocol::FrameBatch batch);
  // The replay task: while `conn` is the confirmed session and the spool
  // holds anything, hands the spool's oldest records to it whenever its
  // writer's queue is short, so that live frames and reports wait at most
  // one short queue behind a backlog.
  asio::awaitable<void> replay(std::shared_ptr<protocol::TavixProtocol> conn);
  // Waits one report period. False once the master is stopped.
  asio::awaitable<bool> sleepPeriod();
  asio::any_io_executor executor_;
  int16_t instanceId_;
  SlaveRegistry registry_;
  GatewayCounters counters_;
  SlaveLogThrottles slave_logs_;
  // For every connection in turn, so that a reconnection does not start
  // the data server's unsupported requests afresh.
  utils::LogThrottle unsupported_requests_log_{protocol::kUnsupportedRequestKind};
  std::string domainFilePath_;
  ArrivalWindow arrivals_;  // transaction starts of the last three periods
  // When agentLoop started: the watchdog's grace period counts from here.
  std::chrono::steady_clock::time_point startTime_;
  bool debugMode_;
  MasterContext context_;
  Timings timings_;
  simdjson::dom::parser json_parser_;
  command::OnePassReader one_pass_reader_;
  records::TextStorage text_storage_;
  ParamBudget param_budget_;
  profile::Data profile_data_;
  protocol::RequestBatch request_batch_;
  std::unique_ptr<utils::SystemStats> stats_;
  bool stopped_ = false;
  // The slave socket, from Start on.
  std::unique_ptr<UnixListener> listener_;
  // The timers the loops wait on now; Stop cancels them.
  std::vector<asio::steady_timer*> sleeping_;
  // The frames of given-up connections, for the next session.
  CarryOver carry_;
  // Numbers the frames built while no session is confirmed (renumbered when
  // replayed).
  struct SpoolIds final : protocol::StreamIdSource {
    uint32_t NextStreamId() override { return ++last; }
    uint32_t last = 0;
  } spool_ids_;
  // Null while the spool is off.
  std::unique_ptr<spool::Spool> spool_;
  bool replaying_ = false;     // the replay task runs
  bool replay_batch_ = false;  // a batch is on its way from the spool to the writer
  // Declared last: its attempts use everything above.
  LinkSupervisor link_;
};

}  // namespace halvoren::agent
