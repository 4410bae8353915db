// LinkMachine: the link supervisor's decisions, without sockets, timers or
// clocks. It is fed the link's events (an attempt ended, the data server
// accepted or refused the session, the link failed, a wait is over, stop)
// and answers with what to do next; LinkSupervisor performs that (connects,
// sleeps, closes) and decides nothing itself. The time of an event comes in
// with it and every wait comes from RetrySchedule, so one table of event
// sequences tests every decision.
//
//   connecting --attempt ok--> awaiting session --accepted--> confirmed
//        ^   \--attempt failed--> broken (retry after retry_delay)
//        |                        awaiting session --refused--> refused (retry
//        |                            after a long backoff, or stays)
//        +-- broken <--failed / stalled-- confirmed (reconnect at once, or
//                                            after a backoff if it died young)
//
// The machine knows one connection, the current one: whether an event is
// about it is for the caller to tell (a report about a connection already
// replaced is never fed in).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/layer.h"
#include "agent/retry_schedule.h"

namespace halvoren::agent {

class LinkMachine {
 public:
  enum class State {
    kIdle,
    kConnecting,
    kAwaitingSession,
    kConfirmed,
    kRefused,
    kBroken,
    kStopped
  };
  using Clock = std::chrono::steady_clock;

  // What the supervisor's task does next. Before it, it closes the
  // connections the step names.
  struct Step {
    enum class Kind {
      kAttempt,  // make one connection attempt
      kWait,     // wait `period` (> 0), then report WaitOver
      kHold,     // hold the link; after `period` look for a stall, then HoldOver
      kDone,     // the task ends
    };
    Kind kind = Kind::kDone;
    std::chrono::milliseconds period{0};
    // The connection the attempt returned becomes the current one.
    bool take_made = false;
    // Close the connection the attempt returned, unless it is the current one.
    bool close_made = false;
    // Drop and close the current connection (counting what it abandons).
    bool close_current = false;

    friend bool operator==(const Step&, const Step&) = default;
  };

  // What an event from another task calls for, at once (none of it waits).
  struct Effects {
    bool count_reconnection = false;  // a confirmed link broke
    bool close_current = false;       // drop and close the current connection
    bool dispose_current = false;     // drop and dispose of it (the gateway stops)
    bool hand_carry = false;          // the carried frames go to the current connection first
    bool wake = false;                // end the task's wait now

    friend bool operator==(const Effects&, const Effects&) = default;
  };

  // `stall_deadline`: a held link whose queued bytes have not drained for
  // this long is given up. `random` as for RetrySchedule.
  LinkMachine(RetryTimings timings, std::chrono::milliseconds stall_deadline,
              RetrySchedule::Random random);

  // --- the supervisor's task ---
  // Its first step.
  Step Start();
  // A kWait step's wait ended (or was cut short by a wake).
  Step WaitOver();
  // A kAttempt step ended. `made`: it returned a connection; `foreign`: a
  // connection other than that one is current (the attempt opened one and
  // returned another).
  Step AttemptEnded(bool made, bool foreign);
  // A kHold step's period passed (or was cut short by a wake).
  Step HoldOver();

  // --- events about the current connection, from any task ---
  // An attempt made a connection. False after Stop: it is not taken.
  bool Opened();
  // The current connection failed (a read, a write, a watchdog, a stall).
  // Ignored unless it is connecting, awaiting its session or confirmed.
  Effects LinkFailed(Clock::time_point now);
  // The data server accepted, or refused, the session of the current
  // connection. Ignored unless it is connecting or awaiting its session.
  Effects SessionConfirmed(Clock::time_point now);
  Effects SessionRefused();
  // The gateway stops: the task ends at its next step.
  Effects Stop();

  // Whether the current connection, with `queued` bytes that have not
  // drained for `idle`, is stalled: only a link awaiting its session or
  // confirmed is judged.
  bool Stalled(size_t queued, Clock::duration idle) const;

  State state() const { return state_; }
  static std::string_view StateName(State state);
  // Attempts started so far.
  uint64_t attempts() const { return attempts_; }

 private:
  // The step that starts an attempt.
  Step Attempt();
  // Waits `wait` before the next attempt; none when it is zero.
  Step WaitThenAttempt(std::chrono::milliseconds wait);
  // What follows while a connection is held: go on holding it, or give it
  // up and wait for the next attempt.
  Step Held();

  RetrySchedule schedule_;
  std::chrono::milliseconds stall_deadline_;
  State state_ = State::kIdle;
  uint64_t attempts_ = 0;
  // Whether the link that broke last had a confirmed session, and how long
  // it had lived since then.
  bool broken_was_confirmed_ = false;
  std::chrono::milliseconds broken_lived_{0};
  Clock::time_point confirmed_at_;
  // After a refusal: the wait before the next attempt (none: no attempt).
  std::optional<std::chrono::milliseconds> refused_wait_;
};

}  // namespace halvoren::agent
