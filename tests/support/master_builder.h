// MasterBuilder: the one way tests and fuzz targets build a Master. What a
// test does not set gets a harmless value: instance id 7, a slave socket
// path that is never opened, no debug mode, no data server, the real timings
// and the real /proc reader. It does not use GoogleTest.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "agent/master.h"
#include "agent/master_context.h"
#include "agent/timings.h"
#include "utils/system_stats.h"

namespace halvoren::testing {

class MasterBuilder {
 public:
  explicit MasterBuilder(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  MasterBuilder& InstanceId(int16_t id) {
    inst_id_ = id;
    return *this;
  }
  MasterBuilder& SocketPath(std::string path) {
    socket_path_ = std::move(path);
    return *this;
  }
  MasterBuilder& Debug(bool on) {
    debug_ = on;
    return *this;
  }
  MasterBuilder& Context(agent::MasterContext context) {
    context_ = std::move(context);
    return *this;
  }
  MasterBuilder& Timings(const agent::Timings& timings) {
    timings_ = timings;
    return *this;
  }
  MasterBuilder& Stats(std::unique_ptr<utils::SystemStats> stats) {
    stats_ = std::move(stats);
    return *this;
  }

  // The Master (built in place: a Master is neither copied nor moved).
  // REQUIRES: called once.
  agent::Master Build() {
    return agent::Master(executor_, inst_id_, std::move(socket_path_), debug_, std::move(context_),
                         timings_, std::move(stats_));
  }

 private:
  asio::any_io_executor executor_;
  int16_t inst_id_ = 7;
  std::string socket_path_ = "/nonexistent/gw.sock";
  bool debug_ = false;
  agent::MasterContext context_;
  agent::Timings timings_;
  std::unique_ptr<utils::SystemStats> stats_;
};

}  // namespace halvoren::testing
