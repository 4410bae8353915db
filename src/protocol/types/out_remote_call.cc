// Wire layout of the remote call record, written without intermediate values.
#include "protocol/types/out_remote_call.h"

#include <utility>

#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"

namespace halvoren::records {

void OutRemoteCall::WriteRawContent(wire::ByteBuffer& out) const {
  constexpr uint64_t kEntries = 6;
  constexpr uint64_t kAddressEntries = 2;
  wire::WriteSizeByte(kEntries, out);
  wire::Byte::WriteRawOf(CallType, out);
  wire::Nullable::WritePresent(out, [this](wire::ByteBuffer& b) {
    wire::WriteSizeByte(kAddressEntries, b);
    wire::String::WriteRawOf(Host, b);
    wire::Number::WriteRawOf(Port, b);
  });
  wire::Number::WriteRawOf(RequestHash, out);
  wire::Number::WriteRawOf(ReceivedSID, out);
  wire::Number::WriteRawOf(ReceiveOID, out);
  wire::Number::WriteRawOf(DescriptionHash, out);
}

void OutRemoteCall::WriteRaw(wire::ByteBuffer& out) const {
  wire::SizePrefixScope scope(out);
  WriteRawContent(out);
  scope.Finish();
}

OutRemoteCall NewOutRemoteCall(OutRemoteCallType call_type, std::string host, int64_t port) {
  OutRemoteCall call;
  call.CallType = call_type;
  call.Host = std::move(host);
  call.Port = port;
  return call;
}

}  // namespace halvoren::records
