#include "protocol/types/db_connection.h"

#include "protocol/types/base/scalars.h"

namespace halvoren::records {

void DBConnection::Write(wire::ByteBuffer& out) const {
  out.AppendU16(kDBConnectionKind);
  wire::Int::WriteTyped(InstanceId, out);
  wire::Int24::WriteTyped(Total, out);
  wire::Int24::WriteTyped(Active, out);
}

}  // namespace halvoren::records
