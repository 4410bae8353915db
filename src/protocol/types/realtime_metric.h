// RealTimeMetric: a list of keyed values about one instance (record kind 103),
// built once a second by the reporting loops and written once through its
// layout (layout.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/type.h"

namespace halvoren::records {

inline constexpr uint16_t kRealTimeMetricKind = 103;

using RealTimeMetricKey = uint16_t;
inline constexpr RealTimeMetricKey RealTimeMetricProcCPU = 401;
inline constexpr RealTimeMetricKey RealTimeMetricSYSCpu = 402;
inline constexpr RealTimeMetricKey RealTimeMetricThreadDaemon = 410;
inline constexpr RealTimeMetricKey RealTimeMetricThreadCurrent = 411;
inline constexpr RealTimeMetricKey RealTimeMetricThreadStarted = 412;
inline constexpr RealTimeMetricKey RealTimeMetricFileCount = 414;
inline constexpr RealTimeMetricKey RealTimeMetricSocketCount = 415;
inline constexpr RealTimeMetricKey RealTimeMetricSysMem = 422;
inline constexpr RealTimeMetricKey RealTimeMetricSysMemRate = 423;
inline constexpr RealTimeMetricKey RealTimeMetricProcMem = 424;
inline constexpr RealTimeMetricKey RealTimeMetricArrivalRate = 601;

// The record's version, after its time.
inline constexpr uint8_t kRealTimeMetricVersion = 1;

class RealTimeMetric final : public wire::Type {
 public:
  int32_t oid = 0;  // 65536 + the instance id
  int64_t now = 0;  // milliseconds since the epoch
  uint16_t size = 0;
  wire::ByteBuffer dataBuffer;  // the entries, as appended

  // Adds one entry: the key (2 bytes, big-endian) and `value` in its typed
  // form. `size` wraps at 65536.
  void Append(RealTimeMetricKey metricType, const wire::Type& value);
  // The same for a Float value, through the entry's layout (EntryLayout),
  // without building a value.
  void AppendFloat(RealTimeMetricKey metricType, float value);

  // One entry of a Float value: the key, then the value's typed form.
  template <typename Sink>
  static void EntryLayout(Sink& s, RealTimeMetricKey metricType, float value) {
    s.U16(metricType);
    s.TypedFloat(value);
  }

  wire::TypeCode Code() const override { return wire::TypeCode::kRecord; }
  // 00 67, now (8 bytes), 01, oid (4 bytes), size (2 bytes), the entries.
  // Bare bytes: the record has no value form.
  template <typename Sink>
  void Layout(Sink& s) const {
    s.ShortKind(kRealTimeMetricKind);
    s.U64(static_cast<uint64_t>(now));
    s.U8(kRealTimeMetricVersion);
    s.U32(static_cast<uint32_t>(oid));
    s.U16(size);
    s.Bytes(AsText(dataBuffer.Unread()));
  }
  // Writing leaves the metric as it was, so a second Write repeats the first.
  void Write(wire::ByteBuffer& out) const override;

 private:
  static std::string_view AsText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// A metric for the instance `instId` (taken with its sign: -1 gives oid
// 65535), stamped with the current time, without entries.
RealTimeMetric NewRealTimeMetric(int16_t instId);

}  // namespace halvoren::records
