/*
 * Turns link events into plain values for the caller to act on. Calls from the supervisor's task
 * return a Step, the next thing to do; events from other tasks return Effects, due at once. The
 * two sides meet only in the machine's fields: an event changes state_ while the task sleeps or
 * attempts, and the task finds the change at its next AttemptEnded or HoldOver. The stopped state
 * is never left.
 */
#include "agent/link_machine.h"

#include <algorithm>
#include <utility>

namespace halvoren::agent {

namespace {
// How often a held link is looked at for a stall: often enough to notice it
// soon after the deadline, rarely enough to cost nothing.
std::chrono::milliseconds StallCheckPeriod(std::chrono::milliseconds deadline) {
  // A 30 s deadline gives 7.5 s, cut to 1 s; 2 s gives 500 ms; under 4 ms the division yields 0,
  // raised to 1 ms so that a hold never spins.
  return std::clamp(deadline / 4, std::chrono::milliseconds{1}, std::chrono::milliseconds{1000});
}
}  // namespace

LinkMachine::LinkMachine(RetryTimings timings, std::chrono::milliseconds stall_deadline,
                         RetrySchedule::Random random)
    : schedule_(timings, std::move(random)), stall_deadline_(stall_deadline) {}

std::string_view LinkMachine::StateName(State state) {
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

LinkMachine::Step LinkMachine::Start() {
  if (state_ == State::kStopped) return {};
  return Attempt();
}

LinkMachine::Step LinkMachine::WaitOver() {
  if (state_ == State::kStopped) return {};
  return Attempt();
}

LinkMachine::Step LinkMachine::AttemptEnded(bool made, bool foreign) {
  // A default Step is kDone, so the task ends; a connection finished after Stop is closed, not
  // taken.
  if (state_ == State::kStopped) return {.close_made = made};
  if (!made || foreign || state_ == State::kBroken) {
    // Failed, or broke before the attempt was through: what it made is
    // closed and the next attempt waits.
    state_ = State::kBroken;
    // Must follow the state change above: a zero wait goes straight to Attempt, which sets
    // connecting again.
    Step step = WaitThenAttempt(schedule_.AttemptFailed());
    step.close_made = made;
    step.close_current = true;
    return step;
  }
  // The session answer may already have come.
  if (state_ == State::kConnecting) state_ = State::kAwaitingSession;
  // If a refusal with a retry came during the attempt, the step both takes and closes the
  // connection, so the caller must take first.
  Step step = Held();
  step.take_made = true;
  return step;
}

LinkMachine::Step LinkMachine::HoldOver() { return Held(); }

bool LinkMachine::Opened() {
  if (state_ == State::kStopped) return false;
  state_ = State::kConnecting;
  return true;
}

LinkMachine::Effects LinkMachine::LinkFailed(Clock::time_point now) {
  if (state_ != State::kConnecting && state_ != State::kAwaitingSession &&
      state_ != State::kConfirmed) {
    return {};
  }
  // Noted before the state is overwritten, for Held to choose the backoff. An unconfirmed link
  // leaves broken_lived_ at its old value, which is then not read.
  broken_was_confirmed_ = state_ == State::kConfirmed;
  if (broken_was_confirmed_) {
    broken_lived_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - confirmed_at_);
  }
  state_ = State::kBroken;
  return {.count_reconnection = broken_was_confirmed_, .close_current = true, .wake = true};
}

LinkMachine::Effects LinkMachine::SessionConfirmed(Clock::time_point now) {
  // A repeated confirmation stops here; it would otherwise restart the link's lifetime and hand
  // over the carried frames again.
  if (state_ != State::kConnecting && state_ != State::kAwaitingSession) return {};
  state_ = State::kConfirmed;
  confirmed_at_ = now;
  schedule_.SessionConfirmed();
  return {.hand_carry = true};
}

LinkMachine::Effects LinkMachine::SessionRefused() {
  if (state_ != State::kConnecting && state_ != State::kAwaitingSession) return {};
  state_ = State::kRefused;
  refused_wait_ = schedule_.SessionRefused();
  return {.wake = refused_wait_.has_value()};
}

LinkMachine::Effects LinkMachine::Stop() {
  state_ = State::kStopped;
  return {.dispose_current = true, .wake = true};
}

bool LinkMachine::Stalled(size_t queued, Clock::duration idle) const {
  if (state_ != State::kAwaitingSession && state_ != State::kConfirmed) return false;
  // An empty queue is not a stall, however long idle; reaching the deadline exactly is.
  return queued > 0 && idle >= stall_deadline_;
}

LinkMachine::Step LinkMachine::Attempt() {
  state_ = State::kConnecting;
  ++attempts_;
  return {.kind = Step::Kind::kAttempt};
}

LinkMachine::Step LinkMachine::WaitThenAttempt(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) return Attempt();
  return {.kind = Step::Kind::kWait, .period = wait};
}

LinkMachine::Step LinkMachine::Held() {
  switch (state_) {
    case State::kAwaitingSession:
    case State::kConfirmed:
      return {.kind = Step::Kind::kHold, .period = StallCheckPeriod(stall_deadline_)};
    case State::kRefused: {
      // Without a retry the refused connection is held for good; with one
      // it is given up until then, the state staying refused meanwhile.
      if (!refused_wait_) {
        return {.kind = Step::Kind::kHold, .period = StallCheckPeriod(stall_deadline_)};
      }
      // Emptied as it is used: the wait belongs to this refusal only.
      Step step = WaitThenAttempt(*std::exchange(refused_wait_, std::nullopt));
      step.close_current = true;
      return step;
    }
    case State::kStopped:
      return {};
    case State::kIdle:
    case State::kConnecting:
    case State::kBroken:
      break;
  }
  // A link confirmed at 10 s and broken at 25 s passes 15000 ms; one that broke awaiting its
  // session counts as a failed attempt.
  return WaitThenAttempt(broken_was_confirmed_ ? schedule_.ConfirmedLinkBroke(broken_lived_)
                                               : schedule_.AttemptFailed());
}

}  // namespace halvoren::agent
