// Wire layout of the transaction record, written without intermediate values.
#include "protocol/types/transaction.h"

#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"

namespace halvoren::records {
namespace {

constexpr uint64_t kTransactionEntries = 22;
constexpr uint8_t kTransactionVersion = 5;
constexpr uint8_t kAbsentElement = 0x00;

}  // namespace

void Transaction::Write(wire::ByteBuffer& out) const {
  out.AppendU32(kTransactionKind);
  wire::WriteSizeByte(kTransactionEntries, out);
  wire::Byte::WriteRawOf(kTransactionVersion, out);
  wire::Number::WriteRawOf(EndTime, out);
  wire::Number::WriteRawOf(Elapsed, out);
  wire::Number::WriteRawOf(ElapsedCpu, out);
  wire::Number::WriteRawOf(SqlCount, out);
  wire::Number::WriteRawOf(SqlTime, out);
  wire::Number::WriteRawOf(ExternalCallCount, out);
  wire::Number::WriteRawOf(ExternalCallTime, out);
  wire::Number::WriteRawOf(FetchCount, out);
  wire::Number::WriteRawOf(FetchTime, out);
  wire::Int64::WriteRawOf(static_cast<int64_t>(Id), out);
  wire::Nullable::WritePresent(
      out, [this](wire::ByteBuffer& b) { wire::Ipv4::WriteContent(ClientAddress, b); });
  wire::Number::WriteRawOf(Wmonid, out);  // a BigNumber: encoded like a Number
  wire::Number::WriteRawOf(UserHash, out);
  wire::Nullable::WritePresent(
      out, [this](wire::ByteBuffer& b) { wire::String::WriteContent(Guid, b); });
  wire::Number::WriteRawOf(BrowserInfoHash, out);
  wire::Int16::WriteRawOf(ErrorCode, out);
  out.AppendU8(kAbsentElement);
  wire::Int::WriteRawOf(ServiceHash, out);
  out.AppendU8(kAbsentElement);
  wire::Number::WriteRawOf(0, out);
  wire::Number::WriteRawOf(0, out);
}

}  // namespace halvoren::records
