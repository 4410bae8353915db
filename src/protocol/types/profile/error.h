// Error: the content of an entry that reports an error raised during the
// transaction (DataError): its kind and the hash of its name.
#pragma once

#include <cstdint>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/profile/data_type_id.h"

namespace halvoren::profile {

class DataType;

using ErrorType = int16_t;

struct Error {
  profile::ErrorType ErrorType = 0;
  int64_t ErrorHash = 0;

  DataTypeId Type() const { return DataError; }
  // Number StartTime, Number StartCPU, Pack(Int16 ErrorType, Number ErrorHash).
  wire::Pack Pack(const DataType& entry) const;
  // Appends the raw form of Pack(entry).
  void WritePack(const DataType& entry, wire::ByteBuffer& out) const;
};

}  // namespace halvoren::profile
