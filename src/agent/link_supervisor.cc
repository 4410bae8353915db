#include "agent/link_supervisor.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::agent {

using protocol::TavixProtocol;

namespace {
// How often a held link is looked at for a stall: often enough to notice it
// soon after the deadline, rarely enough to cost nothing.
std::chrono::milliseconds StallCheckPeriod(std::chrono::milliseconds deadline) {
  return std::clamp(deadline / 4, std::chrono::milliseconds{1}, std::chrono::milliseconds{1000});
}
}  // namespace

LinkSupervisor::LinkSupervisor(asio::any_io_executor executor, Attempt attempt, Policy policy,
                               uint64_t& reconnections, protocol::LinkCounters& link,
                               CarryOver* carry, RetrySchedule::Random random)
    : executor_(std::move(executor)),
      attempt_(std::move(attempt)),
      policy_(policy),
      reconnections_(reconnections),
      link_(link),
      carry_(carry),
      schedule_(RetryTimings{.retry_delay = policy.retry_delay,
                             .jitter_percent = policy.retry_jitter_percent,
                             .young_link = policy.young_link,
                             .young_backoff = policy.young_backoff,
                             .refused_retry = policy.refused_retry,
                             .refused_retry_max = policy.refused_retry_max},
                std::move(random)) {}

LinkSupervisor::~LinkSupervisor() = default;

std::string_view LinkSupervisor::StateName(State state) {
  switch (state) {
    case State::kIdle:
      return "idle";
    case State::kConnecting:
      return "connecting";
    case State::kAwaitingSession:
      return "awaiting session";
    case State::kConfirmed:
      return "confirmed";
    case State::kRefused:
      return "refused";
    case State::kBroken:
      return "broken";
    case State::kStopped:
      return "stopped";
  }
  return "unknown";
}

asio::awaitable<void> LinkSupervisor::Run() {
  std::chrono::milliseconds wait{0};
  while (state_ != State::kStopped) {
    if (wait.count() > 0) {
      utils::Logf("retry to connect data server after {} sec", RetryWaitText(wait));
      co_await sleep(wait);
      if (state_ == State::kStopped) break;
    }
    state_ = State::kConnecting;
    ++attempts_;
    std::shared_ptr<TavixProtocol> conn;
    try {
      conn = co_await attempt_();
    } catch (const Failure&) {
      // Logged where it was raised.
    } catch (const std::exception& e) {
      utils::Logf("failed to connect data server: {}", e.what());
    }
    if (state_ == State::kStopped) {
      if (conn) Close(*conn);
      break;
    }
    if (!conn || state_ == State::kBroken || (current_ && current_ != conn)) {
      // Failed, or broke before the attempt was through: what it made is
      // closed and the next attempt waits.
      if (conn && conn != current_) Close(*conn);
      CloseCurrent();
      state_ = State::kBroken;
      wait = schedule_.AttemptFailed();
      continue;
    }
    current_ = conn;
    conn.reset();
    // The session answer may already have been handled.
    if (state_ == State::kConnecting) state_ = State::kAwaitingSession;
    // Held until it breaks; a refused session is held until its retry (with
    // no new attempt when it has none).
    while (state_ == State::kAwaitingSession || state_ == State::kConfirmed ||
           (state_ == State::kRefused && !refused_wait_)) {
      co_await sleep(StallCheckPeriod(policy_.stall_deadline));
      CheckStall();
    }
    if (state_ == State::kRefused) {
      // Given up until the retry; the state stays refused meanwhile.
      CloseCurrent();
      wait = *std::exchange(refused_wait_, std::nullopt);
      continue;
    }
    wait = broken_was_confirmed_ ? schedule_.ConfirmedLinkBroke(broken_lived_)
                                 : schedule_.AttemptFailed();
  }
}

void LinkSupervisor::ReportBroken(const std::shared_ptr<TavixProtocol>& conn) {
  if (!conn || conn != current_) return;  // already replaced: nothing to do
  if (state_ != State::kConnecting && state_ != State::kAwaitingSession &&
      state_ != State::kConfirmed) {
    return;
  }
  broken_was_confirmed_ = state_ == State::kConfirmed;
  if (broken_was_confirmed_) {
    ++reconnections_;
    broken_lived_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - confirmed_at_);
  }
  state_ = State::kBroken;
  CloseCurrent();
  Wake();
}

void LinkSupervisor::Opened(std::shared_ptr<TavixProtocol> conn) {
  if (state_ == State::kStopped) return;
  current_ = std::move(conn);
  confirmed_ = nullptr;
  state_ = State::kConnecting;
}

void LinkSupervisor::SessionConfirmed(const std::shared_ptr<TavixProtocol>& conn) {
  if (!conn || conn != current_) return;
  if (state_ != State::kConnecting && state_ != State::kAwaitingSession) return;
  state_ = State::kConfirmed;
  confirmed_ = conn;
  confirmed_at_ = std::chrono::steady_clock::now();
  schedule_.SessionConfirmed();
  // Before any other frame can be sent on it.
  if (carry_) carry_->HandTo(*conn);
}

void LinkSupervisor::SessionRefused(const std::shared_ptr<TavixProtocol>& conn) {
  if (!conn || conn != current_) return;
  if (state_ != State::kConnecting && state_ != State::kAwaitingSession) return;
  state_ = State::kRefused;
  confirmed_ = nullptr;
  refused_wait_ = schedule_.SessionRefused();
  if (refused_wait_) Wake();
}

void LinkSupervisor::Adopt(std::shared_ptr<TavixProtocol> conn) {
  current_ = conn;
  confirmed_ = std::move(conn);
  state_ = State::kConfirmed;
  confirmed_at_ = std::chrono::steady_clock::now();
}

void LinkSupervisor::Stop() {
  state_ = State::kStopped;
  // Its tasks end; writers that still hold it may finish (the process is
  // going away, or a test reuses the connection).
  confirmed_ = nullptr;
  if (std::shared_ptr<TavixProtocol> conn = std::exchange(current_, nullptr)) conn->Dispose();
  Wake();
}

asio::awaitable<void> LinkSupervisor::sleep(std::chrono::milliseconds period) {
  asio::steady_timer timer(executor_, period);
  sleeping_ = &timer;
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  sleeping_ = nullptr;
}

void LinkSupervisor::Wake() {
  if (sleeping_) sleeping_->cancel();
}

void LinkSupervisor::CheckStall() {
  if (state_ != State::kAwaitingSession && state_ != State::kConfirmed) return;
  if (!current_ || current_->QueuedBytes() == 0) return;
  const auto idle = std::chrono::steady_clock::now() - current_->LastDrained();
  if (idle < policy_.stall_deadline) return;
  ++link_.links_stalled;
  utils::Logf(
      "data server link stalled: nothing drained for {} ms with {} bytes queued, reconnecting",
      std::chrono::duration_cast<std::chrono::milliseconds>(idle).count(), current_->QueuedBytes());
  std::shared_ptr<TavixProtocol> stalled = current_;
  ReportBroken(stalled);
}

void LinkSupervisor::CloseCurrent() {
  confirmed_ = nullptr;
  std::shared_ptr<TavixProtocol> conn = std::exchange(current_, nullptr);
  if (!conn) return;
  const TavixProtocol::CloseSummary summary = Close(*conn);
  if (summary.frames_abandoned > 0 || summary.bytes_unsent_in_kernel > 0) {
    utils::Logf(
        "data server connection closed: {} frames ({} bytes) abandoned, {} bytes unsent in the "
        "kernel",
        summary.frames_abandoned, summary.bytes_queued, summary.bytes_unsent_in_kernel);
  }
}

TavixProtocol::CloseSummary LinkSupervisor::Close(TavixProtocol& conn) {
  TavixProtocol::CloseSummary summary = conn.Close();
  if (summary.carried.bytes.Empty()) return summary;
  if (carry_) {
    carry_->Keep(std::move(summary.carried));
  } else {
    summary.frames_abandoned += summary.carried.frames;
    summary.bytes_queued += summary.carried.bytes.Remaining();
    link_.frames_abandoned += summary.carried.frames;
    link_.bytes_abandoned += summary.carried.bytes.Remaining();
    link_.transactions_abandoned += summary.carried.transactions;
  }
  summary.carried = {};
  return summary;
}

}  // namespace halvoren::agent
