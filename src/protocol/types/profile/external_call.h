// ExternalCall: the content of an entry that records an outgoing call to
// another service (DataTxCall): the far end and the hashes of the call's
// text, description and error.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/layer.h"
#include "protocol/types/out_remote_call.h"
#include "protocol/types/profile/data_type_id.h"
#include "protocol/types/profile/entry_header.h"

namespace halvoren::profile {

struct ExternalCall {
  records::OutRemoteCallType Protocol = records::OutRemoteCallTypeNone;
  std::string_view Host;  // not owned: see Data
  int64_t Port = 0;
  int64_t TextHash = 0;
  int64_t DescHash = 0;
  int64_t ErrorHash = 0;

  DataTypeId Type() const { return DataTxCall; }
  // The content's Pack: Numbers StartTime, StartCPU, ElapsedTime,
  // ElapsedCPU; Nullable of NewOutRemoteCall(Protocol, Host, Port); Byte
  // Protocol; Numbers TextHash, DescHash, ErrorHash.
  template <typename Sink>
  void Layout(Sink& s, const EntryHeader& entry) const {
    RemoteCallContentPack(s, entry, Protocol, Host, Port, 4, [&] {
      s.Byte(Protocol);
      s.Number(TextHash);
      s.Number(DescHash);
      s.Number(ErrorHash);
    });
  }
};

}  // namespace halvoren::profile
