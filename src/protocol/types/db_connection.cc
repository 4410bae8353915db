// The database connection record written through its layout.
#include "protocol/types/db_connection.h"

#include "protocol/types/base/layout.h"

namespace halvoren::records {

void DBConnection::Write(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { Layout(s); });
}

}  // namespace halvoren::records
