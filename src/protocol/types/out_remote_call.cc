// The remote call record written through its layout.
#include "protocol/types/out_remote_call.h"

#include <utility>

#include "protocol/types/base/layout.h"

namespace halvoren::records {

namespace {

// Both write methods share this one field order, so the content is the same with or without the
// size prefix; Port and the four arguments after RequestHash's position are int64_t, so a swap
// would still compile.
template <typename Sink>
void LayoutOf(const OutRemoteCall& call, Sink& s) {
  OutRemoteCallLayout(s, call.CallType, call.Host, call.Port, call.RequestHash, call.ReceivedSID,
                      call.ReceiveOID, call.DescriptionHash);
}

}  // namespace

void OutRemoteCall::WriteRawContent(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { LayoutOf(*this, s); });
}

void OutRemoteCall::WriteRaw(wire::ByteBuffer& out) const {
  // Sized encloses the whole layout, so the prefix counts the content alone.
  wire::WriteBoundedLayout(out, [this](auto& s) { s.Sized([&] { LayoutOf(*this, s); }); });
}

OutRemoteCall NewOutRemoteCall(OutRemoteCallType call_type, std::string host, int64_t port) {
  OutRemoteCall call;
  call.CallType = call_type;
  call.Host = std::move(host);
  call.Port = port;
  return call;
}

}  // namespace halvoren::records
