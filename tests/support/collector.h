// Collector: the local data server (tools/collector) started for one
// integration test. It prints every frame the gateway sends as one JSON line;
// the helpers here wait for and pick out those lines, and send the collector
// commands on its standard input.
#pragma once

#include <simdjson.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace halvoren::testing {

class Collector {
 public:
  using Predicate = std::function<bool(simdjson::dom::element)>;

  // Starts the collector on loopback port `port` (0: a free one) with extra
  // options. Restarting a collector on the port of one that ended is how a
  // test brings a data server back.
  Collector(const TempDir& dir, std::vector<std::string> options = {},
            const std::string& name = "collector", int port = 0);

  int port() const { return port_; }
  ChildProcess& process() { return *process_; }
  // Sends one command line (a line break is added).
  void Command(const std::string& line) { process_->WriteStdin(line + "\n"); }

  std::vector<std::string> Lines() const;
  // The lines for which `match` holds.
  std::vector<std::string> Matching(const Predicate& match) const;
  int Count(const Predicate& match) const { return static_cast<int>(Matching(match).size()); }
  bool WaitFor(const Predicate& match, std::chrono::milliseconds limit = 10s, int count = 1) const;
  // The txids of the transaction records that arrived, in their order: of
  // the printed records, or of the count lines of a collector started with
  // "--transaction-ids".
  std::vector<int64_t> TransactionIds() const;

 private:
  std::string out_path_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Predicates over a collector line.
Collector::Predicate IsEvent(const std::string& event);
Collector::Predicate IsRequest(int category, int method);
Collector::Predicate IsResponseTo(int request_id);
// A request (category 722) whose value is a record named `record` ("text",
// "transaction", "gc_time", ...).
Collector::Predicate IsRecord(const std::string& record);

// Field access on a parsed line; 0 / "" when missing.
int64_t IntField(simdjson::dom::element line, const char* key);
std::string StringField(simdjson::dom::element line, const char* key);
// The value of a line as compact JSON text.
std::string ValueJson(const std::string& line);

}  // namespace halvoren::testing
