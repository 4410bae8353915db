// Active services written through their layouts.
#include "protocol/types/active_services.h"

#include "protocol/types/base/layout.h"

namespace halvoren::records {

// The generic lambda lets the one Layout serve whichever sink type it is handed.
void ActiveService::WriteRaw(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { Layout(s); });
}

// The services inside are written by their own Layout into the same sink, not through their
// WriteRaw.
void ActiveServices::WriteRaw(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { Layout(s); });
}

ActiveServices NewActiveServices() { return ActiveServices(); }

}  // namespace halvoren::records
