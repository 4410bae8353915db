// ActiveService: one transaction still running in a slave; ActiveServices:
// the running transactions of all slaves, sent once a second as record kind 5.
// Both are written through their layouts (layout.h), measured first and then
// written straight into the buffer: this runs for every running transaction
// every second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/layer.h"
#include "protocol/types/base/type.h"

namespace halvoren::records {

// The record kind that opens an ActiveServices record.
inline constexpr uint32_t kActiveServicesKind = 5;
// What an ActiveServices record writes before its services: the kind and the
// entry count's size prefix at its longest.
inline constexpr size_t kActiveServicesHeaderSize = 4 + 9;
// The fewest bytes one ActiveService writes: every number 0, every text
// empty, no client address.
inline constexpr size_t kMinActiveServiceSize = 47;

// Plain data, copied rather than shared. The remote call infos that would sit
// between StartTime and RunningDataSourceName and between
// RunningDorvakOracleInstName and RunningMode are never set; the record
// always carries absent elements in their place.
class ActiveService final : public wire::RawType {
 public:
  int32_t ServiceHash = 0;
  int64_t ElapsedTime = 0;
  uint64_t Id = 0;  // transaction id
  int64_t Wmonid = 0;
  int64_t ThreadHash = 0;
  std::string ClientAddress;  // dotted-decimal IPv4 text
  int64_t CpuTime = 0;
  int64_t SqlCount = 0;
  int64_t FetchCount = 0;
  int64_t StatusCode = 0;
  uint64_t StartTime = 0;
  std::string RunningDataSourceName;
  std::string RunningConnectionName;
  int64_t RunningDorvakOracleSequence = 0;
  std::string RunningDorvakOracleInstName;
  uint8_t RunningMode = 0;
  int64_t RunningHash = 0;
  int64_t RunningTime = 0;

  // A Pack (raw form, with its size prefix) of 20 entries in this order:
  //   1 Int ServiceHash, 2 Number ElapsedTime, 3 Int64 Id (its 64 bits),
  //   4 Number Wmonid, 5 Number ThreadHash,
  //   6 Nullable (always present) holding the Ipv4 ClientAddress,
  //   7 absent, 8 Number CpuTime, 9 String RunningDataSourceName,
  //   10 String RunningConnectionName, 11 Byte RunningMode,
  //   12 Number RunningHash, 13 Number RunningTime,
  //   14 Number RunningDorvakOracleSequence, 15 String RunningDorvakOracleInstName,
  //   16 absent, 17 Number SqlCount, 18 Number FetchCount,
  //   19 Number StatusCode, 20 Number StartTime (its 64 bits).
  template <typename Sink>
  void Layout(Sink& s) const {
    s.Pack(20, [&] {
      s.Int(ServiceHash);
      s.Number(ElapsedTime);
      s.Int64(static_cast<int64_t>(Id));
      s.Number(Wmonid);
      s.Number(ThreadHash);
      s.Nullable([&] { s.Ipv4Content(ClientAddress); });
      s.Absent();  // incoming remote call info
      s.Number(CpuTime);
      s.String(RunningDataSourceName);
      s.String(RunningConnectionName);
      s.Byte(RunningMode);
      s.Number(RunningHash);
      s.Number(RunningTime);
      s.Number(RunningDorvakOracleSequence);
      s.String(RunningDorvakOracleInstName);
      s.Absent();  // outgoing remote call info
      s.Number(SqlCount);
      s.Number(FetchCount);
      s.Number(StatusCode);
      s.Number(static_cast<int64_t>(StartTime));
    });
  }
  void WriteRaw(wire::ByteBuffer& out) const override;
};

// An ordered list of ActiveService copies, in the order they were appended.
class ActiveServices final : public wire::RawType {
 public:
  // Adds `service` at the end (a copy when given an lvalue).
  void Append(ActiveService service) { services_.push_back(std::move(service)); }

  const std::vector<ActiveService>& Services() const { return services_; }
  size_t Size() const { return services_.size(); }

  // 00 00 00 05, then the content of a Pack: the count as a size prefix and
  // each service's raw form in list order.
  template <typename Sink>
  void Layout(Sink& s) const {
    s.Kind(kActiveServicesKind);
    s.PackContent(services_.size(), [&] {
      for (const ActiveService& service : services_) service.Layout(s);
    });
  }
  void WriteRaw(wire::ByteBuffer& out) const override;

 private:
  std::vector<ActiveService> services_;
};

// An empty list.
ActiveServices NewActiveServices();

}  // namespace halvoren::records
