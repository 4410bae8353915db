// LoadAgentSetup: what the process builds its Master from, read from the
// configuration file named on the command line: the context of every data
// server connection, the instance id, the timings, the metrics file and the spool settings. The
// process entry builds the Master from it, starts the data server connection task and runs the
// slave listener.
#pragma once

#include <cstdint>
#include <string>

#include "agent/layer.h"
#include "agent/master_context.h"
#include "agent/spool/spool_config.h"
#include "agent/timings.h"

namespace halvoren::agent {

struct AgentSetup {
  MasterContext context;
  int16_t instanceId = 0;
  Timings timings;
  // Where the metrics are written; empty: nowhere.
  std::string metrics_textfile;
  // What cannot be sent now: kept (section SPOOL) or, by default, dropped.
  SpoolSettings spool;
};

// Reads and maps the configuration and logs the "Agent Config" block. A file
// that cannot be read or mapped is logged and thrown as a Failure ("failed to
// read config file: ...", "failed to map config file: ...").
AgentSetup LoadAgentSetup(const std::string& configPath, const std::string& instName,
                          const std::string& agentVersion);

}  // namespace halvoren::agent
