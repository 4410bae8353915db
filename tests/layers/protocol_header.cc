// Includes a header of the protocol layer. Built against the protocol layer it
// compiles; built against the utils layer alone it must not (see
// CMakeLists.txt): utils may not depend on protocol.
#include "protocol/types/base/byte_buffer.h"

int ProtocolHeaderProbe() { return static_cast<int>(halvoren::wire::ByteBuffer().Remaining()); }
