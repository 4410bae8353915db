// The CPU time record written through its layout.
#include "protocol/types/cpu_time.h"

#include "protocol/types/base/layout.h"

namespace halvoren::records {

void CPUTime::WriteRaw(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { Layout(s); });
}

}  // namespace halvoren::records
