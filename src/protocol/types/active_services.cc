// Wire layout of active services, written without intermediate values.
#include "protocol/types/active_services.h"

#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"

namespace halvoren::records {
namespace {

constexpr uint64_t kActiveServiceEntries = 20;
constexpr uint8_t kAbsentElement = 0x00;

}  // namespace

void ActiveService::WriteRaw(wire::ByteBuffer& out) const {
  wire::SizePrefixScope pack(out);
  wire::WriteSizeByte(kActiveServiceEntries, out);
  wire::Int::WriteRawOf(ServiceHash, out);
  wire::Number::WriteRawOf(ElapsedTime, out);
  wire::Int64::WriteRawOf(static_cast<int64_t>(Id), out);
  wire::Number::WriteRawOf(Wmonid, out);
  wire::Number::WriteRawOf(ThreadHash, out);
  wire::Nullable::WritePresent(
      out, [this](wire::ByteBuffer& b) { wire::Ipv4::WriteContent(ClientAddress, b); });
  out.AppendU8(kAbsentElement);  // incoming remote call info
  wire::Number::WriteRawOf(CpuTime, out);
  wire::String::WriteRawOf(RunningDataSourceName, out);
  wire::String::WriteRawOf(RunningConnectionName, out);
  wire::Byte::WriteRawOf(RunningMode, out);
  wire::Number::WriteRawOf(RunningHash, out);
  wire::Number::WriteRawOf(RunningTime, out);
  wire::Number::WriteRawOf(RunningDorvakOracleSequence, out);
  wire::String::WriteRawOf(RunningDorvakOracleInstName, out);
  out.AppendU8(kAbsentElement);  // outgoing remote call info
  wire::Number::WriteRawOf(SqlCount, out);
  wire::Number::WriteRawOf(FetchCount, out);
  wire::Number::WriteRawOf(StatusCode, out);
  wire::Number::WriteRawOf(static_cast<int64_t>(StartTime), out);
  pack.Finish();
}

void ActiveServices::WriteRaw(wire::ByteBuffer& out) const {
  out.AppendU32(kActiveServicesKind);
  wire::WriteSizeByte(services_.size(), out);
  for (const ActiveService& service : services_) service.WriteRaw(out);
}

ActiveServices NewActiveServices() { return ActiveServices(); }

}  // namespace halvoren::records
