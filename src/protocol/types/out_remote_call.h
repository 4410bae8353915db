// OutRemoteCall: the far end of an outgoing call (a database or an external
// service), carried inside profile entries in a Nullable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/layer.h"
#include "protocol/types/base/type.h"

namespace halvoren::records {

// The kind of far end, taken unchanged from the slave; values without a name
// below are carried through as they are.
using OutRemoteCallType = uint8_t;

inline constexpr OutRemoteCallType OutRemoteCallTypeNone = 0;
inline constexpr OutRemoteCallType OutRemoteCallTypeCustom = 11;
inline constexpr OutRemoteCallType OutRemoteCallTypeHTTP = 12;
inline constexpr OutRemoteCallType OutRemoteCallTypeHTTPS = 18;
inline constexpr OutRemoteCallType OutRemoteCallTypeUnkownSQLDatabase = 21;
inline constexpr OutRemoteCallType OutRemoteCallTypeOracle = 22;
inline constexpr OutRemoteCallType OutRemoteCallTypeDB2 = 23;
inline constexpr OutRemoteCallType OutRemoteCallTypeMysql = 24;
inline constexpr OutRemoteCallType OutRemoteCallTypePostgreSQL = 25;
inline constexpr OutRemoteCallType OutRemoteCallTypeCubrid = 26;
inline constexpr OutRemoteCallType OutRemoteCallTypeMSSql = 27;
inline constexpr OutRemoteCallType OutRemoteCallTypeSoap = 32;

// The content form of a remote call: a Pack body of six elements, each in
// its raw form: 1 Byte `call_type`; 2 Nullable (always present) holding a
// Pack body of String `host` and Number `port`; 3 to 6 Numbers
// `request_hash`, `received_sid`, `receive_oid`, `description_hash`.
// Profile entries write it from their own fields (the last four zero).
template <typename Sink>
void OutRemoteCallLayout(Sink& s, OutRemoteCallType call_type, std::string_view host, int64_t port,
                         int64_t request_hash = 0, int64_t received_sid = 0,
                         int64_t receive_oid = 0, int64_t description_hash = 0) {
  s.PackContent(6, [&] {
    s.Byte(call_type);
    s.Nullable([&] {
      s.PackContent(2, [&] {
        s.String(host);
        s.Number(port);
      });
    });
    s.Number(request_hash);
    s.Number(received_sid);
    s.Number(receive_oid);
    s.Number(description_hash);
  });
}

class OutRemoteCall final : public wire::NullableRawType {
 public:
  OutRemoteCallType CallType = OutRemoteCallTypeNone;
  std::string Host;
  int64_t Port = 0;
  int64_t RequestHash = 0;
  int64_t ReceivedSID = 0;
  int64_t ReceiveOID = 0;
  int64_t DescriptionHash = 0;

  // OutRemoteCallLayout of the fields.
  void WriteRawContent(wire::ByteBuffer& out) const override;
  // The size prefix of that content, then the content.
  void WriteRaw(wire::ByteBuffer& out) const override;
};

// A call with the three fields set and the others 0.
OutRemoteCall NewOutRemoteCall(OutRemoteCallType call_type, std::string host, int64_t port);

}  // namespace halvoren::records
