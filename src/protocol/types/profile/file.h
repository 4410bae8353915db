// File: the content of an entry that records a file access (DataFile): the
// file's name and the access mode.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/profile/data_type_id.h"

namespace halvoren::profile {

class DataType;

struct File {
  std::string_view Name;  // not owned: see Data
  uint8_t Mode = 0;

  DataTypeId Type() const { return DataFile; }
  // Numbers StartTime, StartCPU; Byte Mode; String Name.
  wire::Pack Pack(const DataType& entry) const;
  // Appends the raw form of Pack(entry).
  void WritePack(const DataType& entry, wire::ByteBuffer& out) const;
};

}  // namespace halvoren::profile
