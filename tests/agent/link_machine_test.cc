// LinkMachine fed sequences of events, without sockets or timers: each case
// lists the events and what the machine answered to each (the supervisor's
// next step, or the effects of an event from another task), then the state
// it ends in.
#include "agent/link_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren::agent {
namespace {

using namespace std::chrono_literals;
using State = LinkMachine::State;
using Step = LinkMachine::Step;

// The waits the cases read: retry 10 s, young links under 10 s replaced after
// 1 s (doubling), refusals retried after 300 s (doubling up to 3600 s), no
// jitter; stall deadline 30 s, so a held link is looked at every second.
RetryTimings Timings(std::chrono::milliseconds refused_retry = 300000ms,
                     std::chrono::milliseconds retry_delay = 10000ms) {
  // With jitter at 0 every wait is an exact number, so the cases can compare whole texts such as
  // "wait 10000" and hand the machine a null random source. The jitter test below raises
  // jitter_percent and supplies a source of its own.
  return {.retry_delay = retry_delay,
          .jitter_percent = 0,
          .young_link = 10000ms,
          .young_backoff = 1000ms,
          .refused_retry = refused_retry,
          .refused_retry_max = 3600000ms};
}

// One event; `at` is the time of the link events, in ms from an origin.
enum class Ev {
  kStart,
  kWaitOver,
  kHoldOver,
  kMade,         // the attempt returned a connection
  kMadeForeign,  // ... while another one is current
  kFailed,       // the attempt returned nothing
  // Comes from inside an attempt, before the attempt ends; kMade or kMadeForeign then says what it
  // returned. Between the two the link can already be confirmed, refused or broken.
  kOpened,
  kConfirmed,
  kRefused,
  kLinkFailed,
  kStop,
};
struct Event {
  Ev ev;
  // Feed reads this for kConfirmed and kLinkFailed alone, since a link's age at its failure
  // decides how soon it is replaced.
  int64_t at = 0;
};

// Flags follow the step in a fixed order (take, close-made, close), so a case can match one
// string: a wait of 10 s that also closes both connections reads "wait 10000 close-made close".
std::string Text(const Step& step) {
  std::string out;
  switch (step.kind) {
    case Step::Kind::kAttempt:
      out = "attempt";
      break;
    case Step::Kind::kWait:
      out = "wait " + std::to_string(step.period.count());
      break;
    case Step::Kind::kHold:
      out = "hold " + std::to_string(step.period.count());
      break;
    case Step::Kind::kDone:
      out = "done";
      break;
  }
  if (step.take_made) out += " take";
  if (step.close_made) out += " close-made";
  if (step.close_current) out += " close";
  return out;
}

// Each flag brings a leading space and the first space is cut at the end, so " close wake" becomes
// "close wake". An event without effects reads "-", which makes a report that changed nothing
// visible in the list of answers.
std::string Text(const LinkMachine::Effects& e) {
  std::string out;
  if (e.count_reconnection) out += " reconnection";
  if (e.close_current) out += " close";
  if (e.dispose_current) out += " dispose";
  if (e.hand_carry) out += " carry";
  if (e.wake) out += " wake";
  return out.empty() ? "-" : out.substr(1);
}

// Feeds `events` to `machine`; one answer per event.
std::vector<std::string> Feed(LinkMachine& machine, const std::vector<Event>& events) {
  // A default time_point is a fixed instant, and the times in a case are offsets from it. No test
  // waits for the real clock: a link that lives 10 s is scripted in no time.
  const LinkMachine::Clock::time_point origin{};
  std::vector<std::string> answers;
  for (const Event& e : events) {
    const auto at = origin + std::chrono::milliseconds(e.at);
    switch (e.ev) {
      case Ev::kStart:
        answers.push_back(Text(machine.Start()));
        break;
      case Ev::kWaitOver:
        answers.push_back(Text(machine.WaitOver()));
        break;
      case Ev::kHoldOver:
        answers.push_back(Text(machine.HoldOver()));
        break;
      case Ev::kMade:
        answers.push_back(Text(machine.AttemptEnded(true, false)));
        break;
      case Ev::kMadeForeign:
        answers.push_back(Text(machine.AttemptEnded(true, true)));
        break;
      case Ev::kFailed:
        answers.push_back(Text(machine.AttemptEnded(false, false)));
        break;
      case Ev::kOpened:
        // Opened answers with a bool instead of a step or effects. It is false after a stop: the
        // connection was not taken, and the attempt's end then answers close-made.
        answers.push_back(machine.Opened() ? "taken" : "not taken");
        break;
      case Ev::kConfirmed:
        answers.push_back(Text(machine.SessionConfirmed(at)));
        break;
      case Ev::kRefused:
        answers.push_back(Text(machine.SessionRefused()));
        break;
      case Ev::kLinkFailed:
        answers.push_back(Text(machine.LinkFailed(at)));
        break;
      case Ev::kStop:
        answers.push_back(Text(machine.Stop()));
        break;
    }
  }
  return answers;
}

// answers must hold one text per event, since Feed's whole vector is compared. end and attempts
// are read after the last event, and attempts counts those started, failed ones included: a start
// and two failures, each followed by its wait, give 3.
struct Case {
  const char* what;
  RetryTimings timings;
  std::vector<Event> events;
  std::vector<std::string> answers;
  State end;
  uint64_t attempts;
};

// The opening every held link starts with: an attempt that opens a
// connection and returns it.
const std::vector<Event> kHeld = {{Ev::kStart}, {Ev::kOpened}, {Ev::kMade}};
// A quarter of the 30000 ms stall deadline is 7500, capped at 1000, hence "hold 1000". The "take"
// comes once, when the attempt returns; later holds of the same link read plain "hold 1000".
const std::vector<std::string> kHeldAnswers = {"attempt", "taken", "hold 1000 take"};

// Use it together with HeldAnswersThen, or the answers fall three short of the events. Working on
// a copy leaves kHeld unchanged for the next case.
std::vector<Event> HeldThen(std::vector<Event> more) {
  std::vector<Event> events = kHeld;
  events.insert(events.end(), more.begin(), more.end());
  return events;
}
std::vector<std::string> HeldAnswersThen(std::vector<std::string> more) {
  std::vector<std::string> answers = kHeldAnswers;
  answers.insert(answers.end(), more.begin(), more.end());
  return answers;
}

TEST(LinkMachineTest, AnswersEachSequenceOfEvents) {
  // A link's age runs from its confirmation to its failure. Confirmed at 0 and failed at 10000, it
  // is not under young_link and the next attempt follows at once. Failed at 500 it is young and
  // waits 1000; its successor, confirmed at 2000 and failed at 2100, lived 100 and waits 2000.
  // Refusals double on their own scale, 300000 then 600000. A failure itself answers only with
  // effects such as "close wake"; the next step comes with the following kHoldOver or the
  // attempt's end.
  const Case cases[] = {
      {"a held link awaits its session and is looked at every second", Timings(),
       HeldThen({{Ev::kHoldOver}, {Ev::kHoldOver}}), HeldAnswersThen({"hold 1000", "hold 1000"}),
       State::kAwaitingSession, 1},
      {"failed attempts wait the retry delay each",
       Timings(),
       {{Ev::kStart}, {Ev::kFailed}, {Ev::kWaitOver}, {Ev::kFailed}, {Ev::kWaitOver}},
       {"attempt", "wait 10000 close", "attempt", "wait 10000 close", "attempt"},
       State::kConnecting,
       3},
      {"with no retry delay the next attempt follows at once",
       Timings(300000ms, 0ms),
       {{Ev::kStart}, {Ev::kFailed}},
       {"attempt", "attempt close"},
       State::kConnecting,
       2},
      {"an attempt that opened one connection and returned another",
       Timings(),
       {{Ev::kStart}, {Ev::kOpened}, {Ev::kMadeForeign}},
       {"attempt", "taken", "wait 10000 close-made close"},
       State::kBroken,
       1},
      {"a link that breaks before its session waits the retry delay", Timings(),
       HeldThen({{Ev::kLinkFailed}, {Ev::kHoldOver}}),
       HeldAnswersThen({"close wake", "wait 10000"}), State::kBroken, 1},
      {"a link that breaks during its attempt is closed with what the attempt made",
       Timings(),
       {{Ev::kStart}, {Ev::kOpened}, {Ev::kLinkFailed}, {Ev::kMade}},
       {"attempt", "taken", "close wake", "wait 10000 close-made close"},
       State::kBroken,
       1},
      {"many reports of one failure cost one reconnection", Timings(),
       HeldThen({{Ev::kConfirmed, 0},
                 {Ev::kLinkFailed, 20000},
                 {Ev::kLinkFailed, 20001},
                 {Ev::kLinkFailed, 20002}}),
       HeldAnswersThen({"carry", "reconnection close wake", "-", "-"}), State::kBroken, 1},
      {"a confirmed link that lived long is replaced at once", Timings(),
       HeldThen({{Ev::kConfirmed, 0}, {Ev::kLinkFailed, 10000}, {Ev::kHoldOver}}),
       HeldAnswersThen({"carry", "reconnection close wake", "attempt"}), State::kConnecting, 2},
      {"young links are replaced after a doubling backoff", Timings(),
       HeldThen({{Ev::kConfirmed, 0},
                 {Ev::kLinkFailed, 500},
                 {Ev::kHoldOver},
                 {Ev::kWaitOver},
                 {Ev::kOpened},
                 {Ev::kMade},
                 {Ev::kConfirmed, 2000},
                 {Ev::kLinkFailed, 2100},
                 {Ev::kHoldOver}}),
       HeldAnswersThen({"carry", "reconnection close wake", "wait 1000", "attempt", "taken",
                        "hold 1000 take", "carry", "reconnection close wake", "wait 2000"}),
       State::kBroken, 2},
      {"a refused session is given up until the refusal backoff", Timings(),
       HeldThen({{Ev::kRefused}, {Ev::kHoldOver}, {Ev::kWaitOver}}),
       HeldAnswersThen({"wake", "wait 300000 close", "attempt"}), State::kConnecting, 2},
      {"refusals in a row double the backoff", Timings(),
       HeldThen({{Ev::kRefused},
                 {Ev::kHoldOver},
                 {Ev::kWaitOver},
                 {Ev::kOpened},
                 {Ev::kMade},
                 {Ev::kRefused},
                 {Ev::kHoldOver}}),
       HeldAnswersThen({"wake", "wait 300000 close", "attempt", "taken", "hold 1000 take", "wake",
                        "wait 600000 close"}),
       State::kRefused, 2},
      {"with no refusal backoff the refused connection is held for good", Timings(0ms),
       HeldThen({{Ev::kRefused}, {Ev::kHoldOver}, {Ev::kHoldOver}}),
       HeldAnswersThen({"-", "hold 1000", "hold 1000"}), State::kRefused, 1},
      {"reports about a refused link change nothing", Timings(0ms),
       HeldThen({{Ev::kRefused}, {Ev::kLinkFailed}, {Ev::kConfirmed}, {Ev::kRefused}}),
       HeldAnswersThen({"-", "-", "-", "-"}), State::kRefused, 1},
      {"a session answered during its attempt is held as answered",
       Timings(),
       {{Ev::kStart}, {Ev::kOpened}, {Ev::kConfirmed}, {Ev::kMade}, {Ev::kConfirmed}},
       {"attempt", "taken", "carry", "hold 1000 take", "-"},
       State::kConfirmed,
       1},
      {"a session refused during its attempt is given up at once",
       Timings(),
       {{Ev::kStart}, {Ev::kOpened}, {Ev::kRefused}, {Ev::kMade}},
       {"attempt", "taken", "wake", "wait 300000 take close"},
       State::kRefused,
       1},
      {"stop during a wait ends the task",
       Timings(),
       {{Ev::kStart}, {Ev::kFailed}, {Ev::kStop}, {Ev::kWaitOver}},
       {"attempt", "wait 10000 close", "dispose wake", "done"},
       State::kStopped,
       1},
      {"stop during an attempt closes what it made and takes no connection",
       Timings(),
       {{Ev::kStart}, {Ev::kStop}, {Ev::kOpened}, {Ev::kMade}},
       {"attempt", "dispose wake", "not taken", "done close-made"},
       State::kStopped,
       1},
      {"stop while a link is held", Timings(),
       HeldThen({{Ev::kConfirmed, 0}, {Ev::kStop}, {Ev::kLinkFailed}, {Ev::kHoldOver}}),
       HeldAnswersThen({"carry", "dispose wake", "-", "done"}), State::kStopped, 1},
      {"stop before the start",
       Timings(),
       {{Ev::kStop}, {Ev::kStart}},
       {"dispose wake", "done"},
       State::kStopped,
       0},
  };
  // Each case gets a fresh machine, because backoffs and the attempt count build up inside it. The
  // checks are EXPECTs, so one failing case leaves the rest to run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkMachine machine(c.timings, 30000ms, nullptr);
    EXPECT_EQ(Feed(machine, c.events), c.answers);
    EXPECT_EQ(LinkMachine::StateName(machine.state()), LinkMachine::StateName(c.end));
    EXPECT_EQ(machine.attempts(), c.attempts);
  }
}

// The waits come with jitter unless it is 0: drawn from the random source.
TEST(LinkMachineTest, WaitsAreJitteredByTheRandomSource) {
  RetryTimings timings = Timings();
  // The wait being jittered is the 10000 ms retry delay. A draw of 0.0 takes the full 20 percent
  // off, 10000 - 2000 = 8000, and 0.5 leaves the delay as it is, so jitter can shorten a wait and
  // not just lengthen it.
  timings.jitter_percent = 20;
  for (const auto& [draw, wait] : {std::pair{0.0, "wait 8000 close"}, {0.5, "wait 10000 close"}}) {
    LinkMachine machine(timings, 30000ms, [draw = draw] { return draw; });
    EXPECT_EQ(Feed(machine, {{Ev::kStart}, {Ev::kFailed}}),
              (std::vector<std::string>{"attempt", wait}));
  }
}

TEST(LinkMachineTest, StalledOnlyWhenHeldWithUndrainedBytesPastTheDeadline) {
  // Stalled needs three things at once: a link that is awaiting its session or confirmed, at least
  // one queued byte, and an idle time that has reached the deadline. The bound is inclusive: 30000
  // ms counts as stalled, 29999 ms does not. With nothing queued, a long silence means only that
  // there was nothing to send.
  const struct {
    const char* what;
    std::vector<Event> events;
    size_t queued;
    std::chrono::milliseconds idle;
    bool stalled;
  } cases[] = {
      {"awaiting, past the deadline", kHeld, 1, 30000ms, true},
      {"confirmed, past the deadline", HeldThen({{Ev::kConfirmed}}), 1, 40000ms, true},
      {"nothing queued", HeldThen({{Ev::kConfirmed}}), 0, 40000ms, false},
      {"within the deadline", HeldThen({{Ev::kConfirmed}}), 1, 29999ms, false},
      {"refused and held", HeldThen({{Ev::kRefused}}), 1, 40000ms, false},
      {"broken", HeldThen({{Ev::kLinkFailed}}), 1, 40000ms, false},
      {"connecting", {{Ev::kStart}, {Ev::kOpened}}, 1, 40000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkMachine machine(Timings(300000ms), 30000ms, nullptr);
    // The answers are dropped here, as the events serve only to bring the machine into the state
    // under test. Stalled gets both figures as arguments, so no time has to pass.
    Feed(machine, c.events);
    EXPECT_EQ(machine.Stalled(c.queued, c.idle), c.stalled);
  }
}

TEST(LinkMachineTest, HoldPeriodIsAQuarterOfTheStallDeadlineWithinOneMsAndOneSecond) {
  // The rows cover the cap, the plain quarter and the floor: 30000 / 4 = 7500 is cut to 1000, 400
  // / 4 = 100 stands, and 2 / 4 rounds down to 0 in whole milliseconds and is raised to 1. A
  // period of 0 would have the supervisor look at the link without pause.
  const struct {
    std::chrono::milliseconds deadline, period;
  } cases[] = {{30000ms, 1000ms}, {400ms, 100ms}, {2ms, 1ms}};
  for (const auto& c : cases) {
    LinkMachine machine(Timings(), c.deadline, nullptr);
    // The attempt has to be started and its connection opened before its end can answer with a
    // hold.
    machine.Start();
    machine.Opened();
    const Step step = machine.AttemptEnded(true, false);
    EXPECT_EQ(step.kind, Step::Kind::kHold);
    EXPECT_EQ(step.period, c.period) << c.deadline.count();
  }
}

}  // namespace
}  // namespace halvoren::agent
