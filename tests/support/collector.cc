/*
 * Launches the collector program and reads its captured output back as JSON lines. The constructor
 * blocks until the port is known. Each query reads the whole output file again, so it sees what
 * has been written by then; WaitFor repeats such a query through Count and Matching. The
 * predicates it takes are built by the free functions below, which look fields up without
 * throwing.
 */
#include "support/collector.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace halvoren::testing {

Collector::Collector(const TempDir& dir, std::vector<std::string> options, const std::string& name,
                     int port) {
  out_path_ = dir.File(name + ".out");
  std::string port_file = dir.File(name + ".port");
  ChildOptions child;
  child.program = HALVOREN_COLLECTOR_BIN;
  std::remove(port_file.c_str());  // a restart must not read the last run's port
  child.args = {"--port", std::to_string(port), "--port-file", port_file};
  child.args.insert(child.args.end(), options.begin(), options.end());
  child.stdout_path = out_path_;
  child.stderr_path = dir.File(name + ".err");
  child.stdin_pipe = true;
  process_ = std::make_unique<ChildProcess>(child);
  // The port file doubles as the sign of readiness. The number is taken from it and not from the
  // argument, which may be 0.
  if (!WaitUntil([&] { return !ReadFile(port_file).empty(); }, 10s)) {
    throw std::runtime_error("collector did not start: " + ReadFile(child.stderr_path));
  }
  port_ = std::stoi(ReadFile(port_file));
}

std::vector<std::string> Collector::Lines() const { return ReadLines(out_path_); }

std::vector<std::string> Collector::Matching(const Predicate& match) const {
  std::vector<std::string> out;
  // An element points into its parser and is valid until the next parse, so match must not keep
  // the one it is given.
  simdjson::dom::parser parser;
  for (const auto& line : Lines()) {
    simdjson::dom::element root;
    // Text that does not parse is skipped, such as a last line caught half written; a later call
    // reads it again in full.
    if (parser.parse(line).get(root) != simdjson::SUCCESS) continue;
    if (match(root)) out.push_back(line);
  }
  return out;
}

std::vector<int64_t> Collector::TransactionIds() const {
  std::vector<int64_t> out;
  simdjson::dom::parser parser;
  for (const auto& line : Lines()) {
    simdjson::dom::element root;
    if (parser.parse(line).get(root) != simdjson::SUCCESS) continue;
    int64_t txid = 0;
    simdjson::dom::array txids;
    // A transaction record adds its one id; a "transactions" event with txids [7,8] adds 7, then
    // 8.
    if (IsRecord("transaction")(root)) {
      if (root["value"]["txid"].get(txid) == simdjson::SUCCESS) out.push_back(txid);
    } else if (StringField(root, "event") == "transactions" &&
               root["txids"].get(txids) == simdjson::SUCCESS) {
      for (simdjson::dom::element id : txids) {
        if (id.get(txid) == simdjson::SUCCESS) out.push_back(txid);
      }
    }
  }
  return out;
}

bool Collector::WaitFor(const Predicate& match, std::chrono::milliseconds limit, int count) const {
  return WaitUntil([&] { return Count(match) >= count; }, limit);
}

int64_t IntField(simdjson::dom::element line, const char* key) {
  int64_t v = 0;
  // A missing key and a value of another type both give 0, so comparing with 0 also accepts lines
  // that lack the field.
  if (line[key].get(v) != simdjson::SUCCESS) return 0;
  return v;
}

std::string StringField(simdjson::dom::element line, const char* key) {
  std::string_view v;
  if (line[key].get(v) != simdjson::SUCCESS) return "";
  return std::string(v);
}

Collector::Predicate IsEvent(const std::string& event) {
  // The name is captured by value because the predicate outlives the argument.
  return [event](simdjson::dom::element line) { return StringField(line, "event") == event; };
}

Collector::Predicate IsRequest(int category, int method) {
  return [=](simdjson::dom::element line) {
    return StringField(line, "kind") == "request" && IntField(line, "category") == category &&
           IntField(line, "method") == method;
  };
}

Collector::Predicate IsResponseTo(int request_id) {
  return [=](simdjson::dom::element line) {
    return StringField(line, "kind") == "response" && IntField(line, "request_id") == request_id;
  };
}

Collector::Predicate IsRecord(const std::string& record) {
  return [record](simdjson::dom::element line) {
    std::string_view got;
    return StringField(line, "kind") == "request" &&
           line["value"]["record"].get(got) == simdjson::SUCCESS && got == record;
  };
}

std::string ValueJson(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(line).get(root) != simdjson::SUCCESS) return "";
  simdjson::dom::element value;
  if (root["value"].get(value) != simdjson::SUCCESS) return "";
  // Minifying drops the spacing, so {"a": 1} becomes {"a":1} and can be compared as text.
  return simdjson::minify(value);
}

}  // namespace halvoren::testing
