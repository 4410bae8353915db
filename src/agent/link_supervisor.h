// LinkSupervisor: the one owner of the data server connection's life. Its
// task (Run) makes the connection attempts, waits between failed ones, watches
// the held link for a stall, and closes every connection it gives up.
// Every other task that meets a broken link only reports it (ReportBroken,
// which never suspends) and goes on: no slave ever waits for a reconnection,
// several reports of one failure cost one reconnection, and a report about a
// connection already replaced changes nothing.
//
// What to do on each event, LinkMachine decides (see its diagram); the
// supervisor only holds the connections, performs the machine's steps and
// writes the log lines and counters. Every wait before an attempt is logged
// as "retry to connect data server after N sec".
//
// Single-threaded: everything runs on the one io_context thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/carry_over.h"
#include "agent/layer.h"
#include "agent/link_machine.h"
#include "agent/retry_schedule.h"
#include "protocol/link_counters.h"
#include "protocol/protocol.h"

namespace halvoren::agent {

class LinkSupervisor {
 public:
  using State = LinkMachine::State;

  // One attempt: connects, exchanges the preface, sends the session request
  // and starts the reader. Returns the new connection, or throws (the failure
  // logged where it was raised). It may call Opened as soon as the
  // connection exists, so that failures during the rest of the attempt are
  // reported against it.
  using Attempt = std::function<asio::awaitable<std::shared_ptr<protocol::TavixProtocol>>()>;

  struct Policy {
    // When to try again (see RetrySchedule).
    RetryTimings retry;
    // A link whose queued bytes have not drained for this long is given up.
    std::chrono::milliseconds stall_deadline{30000};
  };

  // `reconnections` counts the reconnections started by broken links and
  // `link` the links given up for a stall; both must outlive the supervisor.
  // The frames a closed connection had not handed to the kernel go to
  // `carry` and from there to the next confirmed session; without one they
  // are counted as abandoned. `carry` must outlive the supervisor. `random`
  // draws the jitter of the waits (uniform in [0, 1)); null: a generator
  // seeded by the system.
  LinkSupervisor(asio::any_io_executor executor, Attempt attempt, Policy policy,
                 uint64_t& reconnections, protocol::LinkCounters& link, CarryOver* carry = nullptr,
                 RetrySchedule::Random random = nullptr);
  LinkSupervisor(const LinkSupervisor&) = delete;
  LinkSupervisor& operator=(const LinkSupervisor&) = delete;
  ~LinkSupervisor();

  // The supervisor's task, for the life of the process (until Stop).
  asio::awaitable<void> Run();

  // A task met a failure of `conn` (a failed read or write, a watchdog's
  // verdict). Never suspends. Acts only on the current connection while it
  // is connecting, awaiting its session or confirmed: the connection is
  // dropped at once (slaves' commands are discarded from here) and closed,
  // and Run replaces it.
  void ReportBroken(const std::shared_ptr<protocol::TavixProtocol>& conn);
  // The attempt has made `conn`; it is now the current connection.
  void Opened(std::shared_ptr<protocol::TavixProtocol> conn);
  // The data server accepted (or refused) the session on `conn`. Ignored for
  // a connection that is not the current one. On acceptance the carried
  // frames are handed to `conn` before anything else is sent on it.
  void SessionConfirmed(const std::shared_ptr<protocol::TavixProtocol>& conn);
  void SessionRefused(const std::shared_ptr<protocol::TavixProtocol>& conn);
  // Ends Run and disposes of the current connection (its reader and
  // keep-alive end).
  void Stop();

  State state() const { return machine_.state(); }
  static std::string_view StateName(State state) { return LinkMachine::StateName(state); }
  // The connection whose session is confirmed, or null.
  const std::shared_ptr<protocol::TavixProtocol>& confirmed() const;
  // The connection being tried or held, confirmed or not.
  const std::shared_ptr<protocol::TavixProtocol>& current() const { return current_; }
  // Attempts made so far.
  uint64_t attempts() const { return machine_.attempts(); }

 private:
  // Makes one attempt; null when it failed (logged).
  asio::awaitable<std::shared_ptr<protocol::TavixProtocol>> TryAttempt();
  // Does what the machine calls for.
  void Apply(LinkMachine::Effects effects);
  // Sleeps `period`; returns early when Wake is called meanwhile.
  asio::awaitable<void> sleep(std::chrono::milliseconds period);
  void Wake();
  // Whether the current connection has drained nothing for stall_deadline
  // with bytes waiting; if so logs it and reports it broken.
  void CheckStall();
  // Drops and closes the current connection, counting what it held.
  void CloseCurrent();
  // Closes `conn`, keeps what it carries and counts the rest; returns what
  // Close found.
  protocol::TavixProtocol::CloseSummary Close(protocol::TavixProtocol& conn);

  asio::any_io_executor executor_;
  Attempt attempt_;
  uint64_t& reconnections_;
  protocol::LinkCounters& link_;
  CarryOver* carry_;
  LinkMachine machine_;
  std::shared_ptr<protocol::TavixProtocol> current_;
  asio::steady_timer* sleeping_ = nullptr;
};

}  // namespace halvoren::agent
