// Transaction: the summary of one finished transaction, sent as record kind 6
// right after the call profile of the same transaction. Written through its
// layout (layout.h) straight into the request buffer: this runs once per
// finished transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/layer.h"
#include "protocol/types/base/type.h"

namespace halvoren::records {

// The record kind that opens a Transaction record.
inline constexpr uint32_t kTransactionKind = 6;
// The record's version, its first entry.
inline constexpr uint8_t kTransactionVersion = 5;

// Every value comes from the slave unchanged. The texts are views: they point
// into the slave's parsed parameter, which outlives the record's Write.
class Transaction final : public wire::Type {
 public:
  uint64_t Id = 0;
  int64_t Elapsed = 0;
  int64_t ElapsedCpu = 0;
  int64_t EndTime = 0;
  int64_t SqlCount = 0;
  int64_t SqlTime = 0;
  int64_t FetchCount = 0;
  int64_t FetchTime = 0;
  int64_t ExternalCallCount = 0;
  int64_t ExternalCallTime = 0;
  std::string_view ClientAddress;  // dotted-decimal IPv4 text, as it came
  int64_t Wmonid = 0;
  int64_t UserHash = 0;
  int32_t ServiceHash = 0;
  std::string_view Guid;
  int64_t BrowserInfoHash = 0;
  int16_t ErrorCode = 0;

  wire::TypeCode Code() const override { return wire::TypeCode::kRecord; }
  // 00 00 00 06, then the content of a Pack of 22 entries:
  //   1 Byte 5, 2 Number EndTime, 3 Number Elapsed, 4 Number ElapsedCpu,
  //   5 Number SqlCount, 6 Number SqlTime, 7 Number ExternalCallCount,
  //   8 Number ExternalCallTime, 9 Number FetchCount, 10 Number FetchTime,
  //   11 Int64 Id (its 64 bits), 12 Nullable (present) Ipv4 ClientAddress,
  //   13 BigNumber Wmonid, 14 Number UserHash, 15 Nullable (present) String
  //   Guid, 16 Number BrowserInfoHash, 17 Int16 ErrorCode, 18 absent,
  //   19 Int ServiceHash, 20 absent, 21 Number 0, 22 Number 0.
  template <typename Sink>
  void Layout(Sink& s) const {
    s.Kind(kTransactionKind);
    s.PackContent(22, [&] {
      s.Byte(kTransactionVersion);
      s.Number(EndTime);
      s.Number(Elapsed);
      s.Number(ElapsedCpu);
      s.Number(SqlCount);
      s.Number(SqlTime);
      s.Number(ExternalCallCount);
      s.Number(ExternalCallTime);
      s.Number(FetchCount);
      s.Number(FetchTime);
      s.Int64(static_cast<int64_t>(Id));
      s.Nullable([&] { s.Ipv4Content(ClientAddress); });
      s.Number(Wmonid);  // a BigNumber: encoded like a Number
      s.Number(UserHash);
      s.Nullable([&] { s.StringContent(Guid); });
      s.Number(BrowserInfoHash);
      s.Int16(ErrorCode);
      s.Absent();
      s.Int(ServiceHash);
      s.Absent();
      s.Number(0);
      s.Number(0);
    });
  }
  void Write(wire::ByteBuffer& out) const override;
};

}  // namespace halvoren::records
