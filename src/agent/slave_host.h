// SlaveHost: what a Slave needs of the gateway's master, and nothing more:
// the registry it enters and leaves, the confirmed data server connection,
// the shared state of carrying a command out (JSON parser, text storage,
// profile record, request batch), the parameter memory budget, the arrival
// count and the counters. The Master is the one host; a Slave never sees the
// rest of it.
#pragma once

#include <simdjson.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "agent/command/one_pass_decoding.h"
#include "agent/counters.h"
#include "agent/layer.h"
#include "agent/param_budget.h"
#include "agent/slave_registry.h"
#include "protocol/request_batch.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/text_storage.h"
#include "utils/log_throttle.h"

namespace halvoren::protocol {
class TavixProtocol;
}

namespace halvoren::agent {

// The log lines that any slave can cause once per command, each kind
// throttled for all slaves together so that no slave can flood the log.
struct SlaveLogThrottles {
  // "error to router slave request: ..."
  utils::LogThrottle failed_commands{"error to router slave request"};
  // "...: slave(pid: N) request 722/M dropped"
  utils::LogThrottle dropped_requests{"slave request dropped"};
  // "profile entry N ...", "unknown profile type: N"
  utils::LogThrottle profile_failures{"profile decoding failure"};

  // Writes the summaries that are due.
  void Flush() {
    failed_commands.Flush();
    dropped_requests.Flush();
    profile_failures.Flush();
  }
};

class SlaveHost {
 public:
  virtual ~SlaveHost() = default;

  // The instance id that the slave's database counts carry.
  virtual int16_t instanceId() const = 0;

  // Enters a new slave (at the end) and removes one whose task ended.
  virtual SlaveRegistry::List::iterator AddSlave(std::shared_ptr<Slave> slave) = 0;
  virtual void RemoveSlave(SlaveRegistry::List::iterator position) = 0;

  // The data server connection whose session is confirmed, or null. A
  // failure of its link is reported by the connection itself.
  virtual std::shared_ptr<protocol::TavixProtocol> protocol() const = 0;

  // Shared by every slave between two suspension points (a command is
  // carried out without suspending): the JSON parser, the text storage, the
  // profile record "end_transaction" decodes into and the batch a command
  // builds its requests into.
  virtual simdjson::dom::parser& json_parser() = 0;
  virtual command::OnePassReader& one_pass_reader() = 0;
  virtual records::TextStorage& text_storage() = 0;
  virtual profile::Data& profile_data() = 0;
  virtual protocol::RequestBatch& request_batch() = 0;

  // The memory all slaves' parameters may hold at once, and how long a
  // parameter's body may take to arrive.
  virtual ParamBudget& param_budget() = 0;
  virtual std::chrono::milliseconds param_body_timeout() const = 0;
  // The slowest a body that has to be waited for may arrive: after `grace`
  // from the first wait, an average of at least `bytes_per_second`.
  struct MinRate {
    std::chrono::milliseconds grace;
    uint32_t bytes_per_second;  // > 0
  };
  virtual MinRate param_min_rate() const = 0;

  // Counts one transaction arrival ("start_transaction").
  virtual void recordActiveServiceCount() = 0;
  virtual GatewayCounters& counters() = 0;
  virtual SlaveLogThrottles& slaveLogs() = 0;

  // The spool, when one is on. While no session is confirmed a slave's
  // command is still carried out and its frames go to the spool, numbered
  // by spoolIds() (they take fresh stream ids when replayed). So that the
  // data server gets frames in the order they were built, a slave's frames
  // also go to the spool while it holds anything or a replay is under way
  // (spoolFirst).
  virtual bool spoolOn() const = 0;
  virtual bool spoolFirst() const = 0;
  virtual void toSpool(protocol::FrameBatch batch) = 0;
  virtual protocol::StreamIdSource& spoolIds() = 0;
};

}  // namespace halvoren::agent
