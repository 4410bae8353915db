/*
 * Runs the Python client as a child process whose stdout goes to a file, and answers each query by
 * re-reading that file, so events stay visible to later queries.
 */
#include "support/py_slave.h"

#include <simdjson.h>

#include <sstream>

namespace halvoren::testing {

PySlave::PySlave(const TempDir& dir, const std::string& socket_path, int pid,
                 const std::string& name) {
  out_path_ = dir.File(name + ".out");
  ChildOptions child;
  child.program = HALVOREN_PYTHON;
  child.args = {"-m", "halvoren_slave", "drive", "--socket", socket_path};
  if (pid != 0) {
    child.args.push_back("--pid");
    child.args.push_back(std::to_string(pid));
  }
  // Keeps Python from writing .pyc files, and lets -m find the package.
  child.env = {{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONPATH", HALVOREN_SLAVE_PACKAGE_DIR}};
  child.stdout_path = out_path_;
  child.stderr_path = dir.File(name + ".err");
  child.stdin_pipe = true;
  process_ = std::make_unique<ChildProcess>(child);
}

std::vector<std::string> PySlave::Lines() const { return ReadLines(out_path_); }

std::vector<std::string> PySlave::Events(const std::string& event) const {
  std::vector<std::string> out;
  simdjson::dom::parser parser;
  for (const std::string& line : Lines()) {
    std::string_view got;
    // A line that does not parse, or has no string "event", yields an error here and is skipped.
    if (parser.parse(line)["event"].get(got) == simdjson::SUCCESS && got == event) {
      out.push_back(line);
    }
  }
  return out;
}

bool PySlave::WaitForEvent(const std::string& event, std::chrono::milliseconds limit,
                           int count) const {
  // `count` is a total since the client started: waiting for a second event takes 2, not 1.
  return WaitUntil([&] { return static_cast<int>(Events(event).size()) >= count; }, limit);
}

}  // namespace halvoren::testing
