// Socket: the content of an entry that records a socket opened by the
// application (DataSocket). It travels as the text
// "Socket[addr=<Host>,port=<HostPort>,localport=<LocalPort>]".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/profile/data_type_id.h"

namespace halvoren::profile {

class DataType;

struct Socket {
  std::string_view Host;  // not owned: see Data
  int64_t HostPort = 0;
  int64_t LocalPort = 0;

  DataTypeId Type() const { return DataSocket; }
  // Numbers StartTime, StartCPU; the Number 7 (not the elapsed time); String
  // Text().
  wire::Pack Pack(const DataType& entry) const;
  // Appends the raw form of Pack(entry) without building the text apart.
  void WritePack(const DataType& entry, wire::ByteBuffer& out) const;
  // "Socket[addr=%s,port=%d,localport=%d]" of Host, HostPort and LocalPort.
  std::string Text() const;
};

}  // namespace halvoren::profile
