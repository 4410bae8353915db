// Includes a header of the agent layer. Built against the agent layer it
// compiles; built against the protocol layer alone it must not (see
// CMakeLists.txt): protocol may not depend on agent.
#include "agent/counters.h"

int AgentHeaderProbe() { return static_cast<int>(halvoren::agent::GatewayCounters().slaves_total); }
