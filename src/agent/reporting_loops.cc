// The Master's reporting loops: system metrics (agentLoop), running
// transactions with the arrival rate (activeServiceLoop) and the metrics
// textfile (metricsLoop). Each cycle gathers its figures without suspending
// (which is what keeps the registry and the slaves' stored figures consistent
// while they are read), then queues its records as one batch on the
// connection current at that moment (the writer sends them with whatever
// else that wake-up queued), or writes its file.
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "agent/master.h"
#include "agent/metrics_textfile.h"
#include "agent/slave.h"
#include "agent/slave_limits.h"
#include "protocol/frame.h"
#include "protocol/types/active_services.h"
#include "protocol/types/cpu_time.h"
#include "protocol/types/db_connection.h"
#include "protocol/types/realtime_metric.h"
#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::agent {

using protocol::TavixProtocol;

namespace {

constexpr const char* kWatchdogFailure = "agent down: slave not found";
constexpr double kBytesToMebibytes = 1.0 / (1 << 20);

// What one cycle of the system metrics loop sends.
struct SystemReport {
  records::CPUTime cpu;
  records::RealTimeMetric metric;
  records::DBConnection db;
};

// A share of `total`, 0 when there is no total to share.
float Share(double part, double total) {
  return total > 0 ? static_cast<float>(part / total) : 0.0f;
}

}  // namespace

asio::awaitable<bool> Master::sleepPeriod() {
  if (stopped_) co_return false;
  asio::steady_timer timer(executor_, timings_.report_period);
  sleeping_.push_back(&timer);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::erase(sleeping_, &timer);
  co_return !stopped_;
}

asio::awaitable<bool> Master::sendReport(std::shared_ptr<TavixProtocol> conn,
                                         protocol::FrameBatch batch) {
  bool write_failed = false;
  // Reports not yet handed to the kernel go out on the next session.
  batch.carry = true;
  try {
    co_await conn->Write(std::move(batch));
  } catch (const LinkFailure&) {
    write_failed = true;  // logged by the connection
  }
  if (stopped_) co_return false;
  // A broken link is replaced by the link supervisor; reporting goes on on
  // the next confirmed connection.
  if (write_failed) ReportBroken(conn);
  co_return true;
}

asio::awaitable<void> Master::agentLoop() {
  startTime_ = std::chrono::steady_clock::now();
  // Per cycle: process id and database counts of every slave, copied in one
  // go before the statistics reader is asked anything. (clang-tidy takes
  // this type's implicit copy for a coroutine.)
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
  struct SlaveFigures {
    int32_t pid;
    int32_t total;
    int32_t active;
  };
  std::vector<SlaveFigures> slaves;
  for (;;) {
    if (!co_await sleepPeriod()) co_return;

    if (!debugMode_ && registry_.Empty() &&
        std::chrono::steady_clock::now() - startTime_ > timings_.watchdog_grace) {
      utils::Log(kWatchdogFailure);
      // The connection is replaced as after any failure of the loop, and
      // the loop ends: the watchdog trips once per process.
      if (std::shared_ptr<TavixProtocol> held = protocol()) ReportBroken(held);
      co_return;
    }

    const std::optional<double> load = stats_->LoadAverage1();
    if (!load) continue;
    const std::optional<utils::MemoryUse> memory = stats_->Memory();
    if (!memory) continue;

    slaves.clear();
    for (const auto& slave : registry_) {
      const records::DBConnection& db = slave->dbConnections();
      slaves.push_back({slave->pid(), db.Total, db.Active});
    }
    double proc_cpu = 0;
    float proc_mem = 0;
    int32_t db_total = 0;
    int32_t db_active = 0;
    for (const SlaveFigures& s : slaves) {
      const auto process = stats_->OpenProcess(s.pid);
      if (!process) {
        // A process that has ended (or a slave that never named one) is
        // skipped without a word.
        if (process.error() == utils::OpenProcessError::kUnreadable) {
          utils::Log("failed to new process");
        }
        continue;
      }
      const std::optional<double> cpu = stats_->ProcessCpuPercent(*process);
      if (!cpu) {
        utils::Log("failed to read process cpu usage");
        continue;
      }
      proc_cpu += *cpu;
      const std::optional<uint64_t> rss = stats_->ProcessRss(*process);
      if (!rss) {
        utils::Log("failed to read process mem info");
        continue;
      }
      proc_mem += static_cast<float>(static_cast<double>(*rss) * kBytesToMebibytes);
      db_total += s.total;
      db_active += s.active;
    }

    const std::optional<utils::CpuTimes> times = stats_->HostCpuTimes();
    if (!times) {
      utils::Log("failed to read cpu times");
      co_return;
    }
    SystemReport report;
    const double total = times->Total();
    report.cpu.IoWait = Share(times->iowait, total);
    report.cpu.Nice = Share(times->nice, total);
    report.cpu.User = Share(times->user, total);
    report.cpu.System = Share(times->system, total);
    report.metric = records::NewRealTimeMetric(instanceId_);
    report.metric.AppendFloat(records::RealTimeMetricProcCPU, static_cast<float>(proc_cpu));
    report.metric.AppendFloat(records::RealTimeMetricSYSCpu, static_cast<float>(*load));
    report.metric.AppendFloat(records::RealTimeMetricProcMem, proc_mem);
    report.metric.AppendFloat(records::RealTimeMetricSysMem,
                              static_cast<float>(memory->used_bytes >> 20));
    report.metric.AppendFloat(records::RealTimeMetricSysMemRate,
                              static_cast<float>(memory->used_percent));
    report.db.InstanceId = instanceId_;
    report.db.Total = db_total;
    report.db.Active = db_active;

    // Without a confirmed session the report is dropped.
    std::shared_ptr<TavixProtocol> conn = protocol();
    if (!conn) continue;
    protocol::RequestBatch batch(*conn);
    batch.AppendRequest(protocol::CommandAgentData, protocol::CommandMethodPutRawRecord,
                        &report.cpu);
    batch.AppendRequest(protocol::CommandAgentData, protocol::CommandMethodPutRecord,
                        &report.metric);
    batch.AppendRequest(protocol::CommandAgentData, protocol::CommandMethodPutRecord, &report.db);
    // Named before it is awaited: g++ 12 may destroy the arguments of a
    // temporary inside a co_await expression twice.
    asio::awaitable<bool> sent = sendReport(std::move(conn), batch.Take());
    if (!co_await std::move(sent)) co_return;
  }
}

asio::awaitable<void> Master::activeServiceLoop() {
  for (;;) {
    if (!co_await sleepPeriod()) co_return;
    // Counts of throttled lines are written within a period of being due,
    // even when no such line comes again.
    slave_logs_.Flush();
    unsupported_requests_log_.Flush();
    // Records an earlier run left on disk are known only once the spool's
    // scan has reported, which may be after the session was confirmed.
    StartReplay();

    // A report of more services than one request can carry at their
    // smallest is known to be too big: it is counted, never built.
    size_t running = 0;
    for (const auto& slave : registry_) running += slave->activeServices().size();
    const bool too_many = running > kMaxActiveServices;
    records::ActiveServices services = records::NewActiveServices();
    if (!too_many) {
      for (const auto& slave : registry_) {
        for (const records::ActiveService& service : slave->activeServices()) {
          services.Append(service);
        }
      }
    }
    const float rate = arrivals_.Advance();

    records::RealTimeMetric metric = records::NewRealTimeMetric(instanceId_);
    metric.AppendFloat(records::RealTimeMetricArrivalRate, rate);

    std::shared_ptr<TavixProtocol> conn = protocol();
    if (!conn) continue;
    protocol::RequestBatch batch(*conn);
    if (too_many || !batch.AppendRequest(protocol::CommandAgentData,
                                         protocol::CommandMethodPutRawRecord, &services)) {
      // Too many running transactions for one request: this report is lost,
      // the next ones are not.
      ++counters_.requests_oversized;
      utils::Logf("{}: active services report of {} transactions dropped",
                  protocol::kOversizedRequest, running);
    }
    batch.AppendRequest(protocol::CommandAgentData, protocol::CommandMethodPutRecord, &metric);
    // Named before it is awaited: g++ 12 may destroy the arguments of a
    // temporary inside a co_await expression twice.
    asio::awaitable<bool> sent = sendReport(std::move(conn), batch.Take());
    if (!co_await std::move(sent)) co_return;
  }
}

MetricSources Master::metricSources() {
  const auto now = std::chrono::steady_clock::now();
  MetricSources sources{.counters = counters_};
  sources.slaves_connected = registry_.Size();
  sources.session_confirmed = sessionConfirmed();
  // Before a session is confirmed the newest connection may hold bytes too.
  sources.queued_bytes = linkQueuedBytes();
  if (const auto drained = linkLastDrained(); drained && sources.queued_bytes > 0) {
    sources.undrained_seconds = std::chrono::duration<double>(now - *drained).count();
  }
  if (const auto self = stats_->OpenProcess(::getpid())) {
    sources.resident_bytes = stats_->ProcessRss(*self);
    sources.cpu_seconds = stats_->ProcessCpuSeconds(*self);
  }
  sources.uptime_seconds = std::chrono::duration<double>(now - counters_.started).count();
  return sources;
}

asio::awaitable<void> Master::metricsLoop(std::string textfile) {
  MetricsTextfile file(std::move(textfile));
  // The spool's rows follow the others while it is on.
  std::vector<MetricRow> rows(GatewayMetricRows().begin(), GatewayMetricRows().end());
  if (spool_) rows.insert(rows.end(), SpoolMetricRows().begin(), SpoolMetricRows().end());
  do {
    file.Write(rows, metricSources());
  } while (co_await sleepPeriod());
}

}  // namespace halvoren::agent
