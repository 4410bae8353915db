/*
 * Carries out the machine's decisions on real connections. Run performs one step at a time,
 * reports its end to machine_ and gets the next step back. Reports from other tasks go through
 * Apply, which acts at once and may cut Run's sleep short. Both paths share current_, and a report
 * counts only if its connection is that very object. What a closed connection had left to send
 * goes to carry_ or is counted as abandoned.
 */
#include "agent/link_supervisor.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::agent {

using protocol::TavixProtocol;
using Step = LinkMachine::Step;

LinkSupervisor::LinkSupervisor(asio::any_io_executor executor, Attempt attempt, Policy policy,
                               uint64_t& reconnections, protocol::LinkCounters& link,
                               CarryOver* carry, RetrySchedule::Random random)
    : executor_(std::move(executor)),
      attempt_(std::move(attempt)),
      reconnections_(reconnections),
      link_(link),
      carry_(carry),
      machine_(policy.retry, policy.stall_deadline, std::move(random)) {}

LinkSupervisor::~LinkSupervisor() = default;

const std::shared_ptr<TavixProtocol>& LinkSupervisor::confirmed() const {
  // Gives the returned reference something to refer to when no session is confirmed. Otherwise it
  // refers to current_ itself, which changes when the link is replaced, so a caller that suspends
  // needs its own copy.
  static const std::shared_ptr<TavixProtocol> kNone;
  return machine_.state() == State::kConfirmed ? current_ : kNone;
}

asio::awaitable<void> LinkSupervisor::Run() {
  Step step = machine_.Start();
  while (step.kind != Step::Kind::kDone) {
    switch (step.kind) {
      case Step::Kind::kWait:
        utils::Logf("retry to connect data server after {} sec", RetryWaitText(step.period));
        co_await sleep(step.period);
        step = machine_.WaitOver();
        break;
      case Step::Kind::kAttempt: {
        std::shared_ptr<TavixProtocol> conn = co_await TryAttempt();
        // During the attempt Opened may have set current_ and a failure may have emptied it; in
        // the second case the machine's broken state gets the connection closed.
        step = machine_.AttemptEnded(conn != nullptr, current_ && current_ != conn);
        if (step.close_made && conn && conn != current_) Close(*conn);
        // Taken before the close below, which must find it in current_ when the session was
        // refused during the attempt.
        if (step.take_made) current_ = std::move(conn);
        break;
      }
      case Step::Kind::kHold:
        co_await sleep(step.period);
        // Comes before HoldOver, so that a stall found now already shows as a broken link when the
        // next step is chosen.
        CheckStall();
        step = machine_.HoldOver();
        break;
      case Step::Kind::kDone:
        break;
    }
    if (step.close_current) CloseCurrent();
  }
}

asio::awaitable<std::shared_ptr<TavixProtocol>> LinkSupervisor::TryAttempt() {
  try {
    co_return co_await attempt_();
  } catch (const Failure&) {
    // Logged where it was raised.
  } catch (const std::exception& e) {
    utils::Logf("failed to connect data server: {}", e.what());
  }
  co_return nullptr;
}

void LinkSupervisor::ReportBroken(const std::shared_ptr<TavixProtocol>& conn) {
  if (!conn || conn != current_) return;  // already replaced: nothing to do
  Apply(machine_.LinkFailed(std::chrono::steady_clock::now()));
}

void LinkSupervisor::Opened(std::shared_ptr<TavixProtocol> conn) {
  if (machine_.Opened()) current_ = std::move(conn);
}

void LinkSupervisor::SessionConfirmed(const std::shared_ptr<TavixProtocol>& conn) {
  // Without the null test, a null report would match an empty current_.
  if (!conn || conn != current_) return;
  Apply(machine_.SessionConfirmed(std::chrono::steady_clock::now()));
}

void LinkSupervisor::SessionRefused(const std::shared_ptr<TavixProtocol>& conn) {
  if (!conn || conn != current_) return;
  Apply(machine_.SessionRefused());
}

void LinkSupervisor::Stop() { Apply(machine_.Stop()); }

void LinkSupervisor::Apply(LinkMachine::Effects effects) {
  if (effects.count_reconnection) ++reconnections_;
  // Before any other frame can be sent on it.
  if (effects.hand_carry && carry_ && current_) carry_->HandTo(*current_);
  if (effects.close_current) CloseCurrent();
  if (effects.dispose_current) {
    // Its tasks end; writers that still hold it may finish (the process is
    // going away).
    if (std::shared_ptr<TavixProtocol> conn = std::exchange(current_, nullptr)) conn->Dispose();
  }
  // Cancelling only queues the timer's completion, so Run resumes after these effects are done.
  if (effects.wake) Wake();
}

asio::awaitable<void> LinkSupervisor::sleep(std::chrono::milliseconds period) {
  asio::steady_timer timer(executor_, period);
  // Points into this coroutine's frame, so it is cleared before the timer goes. A cancelled wait
  // comes back as a value, not an exception, and looks like one that elapsed.
  sleeping_ = &timer;
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  sleeping_ = nullptr;
}

void LinkSupervisor::Wake() {
  // During an attempt there is no timer to cancel; AttemptEnded picks the event up from the
  // machine's state.
  if (sleeping_) sleeping_->cancel();
}

void LinkSupervisor::CheckStall() {
  if (!current_) return;
  const auto idle = std::chrono::steady_clock::now() - current_->LastDrained();
  if (!machine_.Stalled(current_->QueuedBytes(), idle)) return;
  ++link_.links_stalled;
  utils::Logf(
      "data server link stalled: nothing drained for {} ms with {} bytes queued, reconnecting",
      std::chrono::duration_cast<std::chrono::milliseconds>(idle).count(), current_->QueuedBytes());
  // A copy, because ReportBroken takes a reference and current_ is emptied while it runs.
  std::shared_ptr<TavixProtocol> stalled = current_;
  ReportBroken(stalled);
}

void LinkSupervisor::CloseCurrent() {
  // Emptied first, so a second call finds null and returns without closing or logging twice.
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
    // With 2 frames already abandoned and 3 carried, the summary reports 5, while link_ grows here
    // by the 3 carried ones.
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
