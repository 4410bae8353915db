// Message: the content of an entry that carries a free text the application
// logged into its profile (DataMessage).
#pragma once

#include <string_view>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/profile/data_type_id.h"

namespace halvoren::profile {

class DataType;

struct Message {
  std::string_view Message;  // not owned: see Data

  DataTypeId Type() const { return DataMessage; }
  // Numbers StartTime, StartCPU, ElapsedTime; String Message.
  wire::Pack Pack(const DataType& entry) const;
  // Appends the raw form of Pack(entry).
  void WritePack(const DataType& entry, wire::ByteBuffer& out) const;
};

}  // namespace halvoren::profile
