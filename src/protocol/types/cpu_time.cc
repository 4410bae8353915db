#include "protocol/types/cpu_time.h"

#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"

namespace halvoren::records {

void CPUTime::WriteRaw(wire::ByteBuffer& out) const {
  out.AppendU32(kCPUTimeKind);
  wire::WriteSizeByte(4, out);
  wire::Float::WriteRawOf(IoWait, out);
  wire::Float::WriteRawOf(Nice, out);
  wire::Float::WriteRawOf(User, out);
  wire::Float::WriteRawOf(System, out);
}

}  // namespace halvoren::records
