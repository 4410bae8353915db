#include "agent/master.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "agent/slave.h"
#include "agent/slave_limits.h"
#include "agent/unix_listener.h"
#include "protocol/protocol.h"
#include "utils/failure.h"
#include "utils/logger.h"
#include "utils/task.h"

namespace halvoren::agent {

Master::Master(asio::any_io_executor executor, int16_t instId, std::string domainFilePath,
               bool debugMode, MasterContext context, Timings timings,
               std::unique_ptr<utils::SystemStats> stats)
    : executor_(std::move(executor)),
      instanceId_(instId),
      domainFilePath_(std::move(domainFilePath)),
      startTime_(std::chrono::steady_clock::now()),
      debugMode_(debugMode),
      context_(std::move(context)),
      timings_(timings),
      text_storage_(SlaveTextStorageLimits()),
      param_budget_(kParamBudgetBytes, kLargeParamShareBytes, kSmallParamBytes,
                    kProcessParamShareBytes, kParamReserveBytes),
      stats_(stats ? std::move(stats) : utils::NewProcSystemStats()),
      carry_(protocol::OutboundLimits{}.max_queued_bytes, counters_.link),
      link_(
          executor_, [this] { return ConnectServer(context_); },
          LinkSupervisor::Policy{.retry = timings_.Retry(),
                                 .stall_deadline = timings_.stall_deadline},
          counters_.reconnections, counters_.link, &carry_) {}

Master::~Master() = default;

namespace {
// The replay hands the spool's records to the writer while fewer bytes than
// this are queued, at most this many at a time, and looks again after the
// pause when the queue is longer.
constexpr size_t kReplayQueueBytes = size_t{256} << 10;
constexpr std::chrono::milliseconds kReplayPause{10};
}  // namespace

utils::Status Master::OpenSpool(const SpoolSettings& settings) {
  if (!settings.enabled) return utils::Ok;
  utils::Result<std::unique_ptr<spool::Spool>> opened =
      spool::Spool::Open(executor_, spool::OptionsOf(settings));
  if (!opened) return utils::Fail(std::move(opened.error()));
  spool_ = std::move(*opened);
  counters_.spool = &spool_->counters();
  // Carried frames beyond the carry-over's bound are kept in the spool too.
  carry_.SetOverflow([this](protocol::FrameBatch& batch) {
    if (!spool_) return false;
    toSpool(std::move(batch));
    return true;
  });
  return utils::Ok;
}

void Master::toSpool(protocol::FrameBatch batch) {
  spool_->Push(std::move(batch));
  StartReplay();
}

void Master::StartReplay() {
  if (!spool_ || replaying_ || spool_->Empty() || !link_.confirmed() || stopped_) return;
  replaying_ = true;
  asio::co_spawn(executor_, replay(link_.confirmed()), [this](const std::exception_ptr& failure) {
    replaying_ = false;
    replay_batch_ = false;
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      utils::Logf("spool replay failed: {}", e.what());
    }
  });
}

asio::awaitable<void> Master::replay(std::shared_ptr<protocol::TavixProtocol> conn) {
  asio::steady_timer pause(executor_);
  while (spool_ && !spool_->Empty() && link_.confirmed() == conn && !stopped_) {
    if (conn->QueuedBytes() >= kReplayQueueBytes) {
      pause.expires_after(kReplayPause);
      (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    replay_batch_ = true;
    std::optional<protocol::FrameBatch> batch = co_await spool_->Next(kReplayQueueBytes);
    replay_batch_ = false;
    if (!batch) break;
    if (link_.confirmed() == conn) {
      // Marked carryable: a break from here on carries them, never sends twice.
      conn->SendCarried(std::move(*batch));
    } else {
      // The session went while they were read: they go first on the next.
      carry_.Keep(std::move(*batch));
    }
  }
  replaying_ = false;
}

void Master::Stop() {
  stopped_ = true;
  for (asio::steady_timer* timer : sleeping_) timer->cancel();
  link_.Stop();
}

void Master::CloseListener() {
  if (listener_) listener_->Close();
}

namespace {

// Pauses of the listener after a failed accept: short when the process is
// out of a resource (descriptors come back as slaves leave), longer for
// anything else.
constexpr std::chrono::milliseconds kExhaustedPause{100};
constexpr std::chrono::milliseconds kAcceptErrorPause{1000};

bool IsResourceExhaustion(const std::error_code& ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

}  // namespace

asio::awaitable<void> Master::Start() {
  asio::co_spawn(executor_, agentLoop(), utils::LogUnexpectedEnd("system metrics loop"));
  asio::co_spawn(executor_, activeServiceLoop(), utils::LogUnexpectedEnd("active service loop"));
  listener_ = std::make_unique<UnixListener>(executor_);
  if (const utils::Status opened = listener_->Open(domainFilePath_); !opened) {
    listener_.reset();
    LogAndThrow("failed to open unix socket: " + opened.error());
  }
  // From here the socket file is removed when the listener closes (the
  // master's end, or CloseListener at the process's exit).
  UnixListener& listener = *listener_;
  asio::steady_timer pause(executor_);
  bool accept_failing = false;
  for (;;) {
    auto [ec, conn] = co_await listener.acceptor().async_accept(
        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      // Retrying at once would only spin: whatever the error, the listener
      // logs it once per run of failures and pauses before the next try.
      if (!accept_failing) utils::Logf("failed to accept a slave: {}", ec.message());
      accept_failing = true;
      pause.expires_after(IsResourceExhaustion(ec) ? kExhaustedPause : kAcceptErrorPause);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    accept_failing = false;
    ++counters_.slaves_total;
    auto slave = std::make_shared<Slave>(*this, std::move(conn));
    slave->Enter();
    slave->Start();
  }
}

}  // namespace halvoren::agent
