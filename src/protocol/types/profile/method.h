// Method: the content of an entry that records one call of a method of the
// application (DataMethod): the hash of the method's name and of its error.
#pragma once

#include <cstdint>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/profile/data_type_id.h"

namespace halvoren::profile {

class DataType;

struct Method {
  int64_t NameHash = 0;
  int64_t ErrorHash = 0;

  DataTypeId Type() const { return DataMethod; }
  // Numbers StartTime, StartCPU, ElapsedTime, ElapsedCPU, NameHash, ErrorHash
  // and the constant 0.
  wire::Pack Pack(const DataType& entry) const;
  // Appends the raw form of Pack(entry).
  void WritePack(const DataType& entry, wire::ByteBuffer& out) const;
};

}  // namespace halvoren::profile
