// Includes a header of the command layer (src/agent/command/, part of the
// agent library). Built against the agent layer it compiles; built against
// the protocol layer alone it must not (see CMakeLists.txt).
#include "agent/command/context.h"

int CommandHeaderProbe() { return static_cast<int>(halvoren::agent::command::kCommandKinds); }
