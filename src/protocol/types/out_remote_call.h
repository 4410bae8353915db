// OutRemoteCall: the far end of an outgoing call (a database or an external
// service), carried inside profile entries in a Nullable.
#pragma once

#include <cstdint>
#include <string>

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

class OutRemoteCall final : public wire::NullableRawType {
 public:
  OutRemoteCallType CallType = OutRemoteCallTypeNone;
  std::string Host;
  int64_t Port = 0;
  int64_t RequestHash = 0;
  int64_t ReceivedSID = 0;
  int64_t ReceiveOID = 0;
  int64_t DescriptionHash = 0;

  // The content of a Pack of six entries, each in its raw form:
  //   1 Byte CallType,
  //   2 Nullable (always present) holding a Pack of String Host, Number Port,
  //   3 Number RequestHash, 4 Number ReceivedSID, 5 Number ReceiveOID,
  //   6 Number DescriptionHash.
  void WriteRawContent(wire::ByteBuffer& out) const override;
  // The size prefix of that content, then the content.
  void WriteRaw(wire::ByteBuffer& out) const override;
};

// A call with the three fields set and the others 0.
OutRemoteCall NewOutRemoteCall(OutRemoteCallType call_type, std::string host, int64_t port);

}  // namespace halvoren::records
