// The transaction record written through its layout.
#include "protocol/types/transaction.h"

#include "protocol/types/base/layout.h"

namespace halvoren::records {

void Transaction::Write(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { Layout(s); });
}

}  // namespace halvoren::records
