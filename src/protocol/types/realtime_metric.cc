#include "protocol/types/realtime_metric.h"

#include <chrono>

#include "protocol/types/base/scalars.h"

namespace halvoren::records {
namespace {

constexpr int32_t kOidBase = 65536;
constexpr uint8_t kMetricVersion = 1;

}  // namespace

void RealTimeMetric::Append(RealTimeMetricKey metricType, const wire::Type& value) {
  dataBuffer.AppendU16(metricType);
  value.Write(dataBuffer);
  ++size;
}

void RealTimeMetric::AppendFloat(RealTimeMetricKey metricType, float value) {
  dataBuffer.AppendU16(metricType);
  wire::Float::WriteTyped(value, dataBuffer);
  ++size;
}

void RealTimeMetric::Write(wire::ByteBuffer& out) const {
  out.AppendU16(kRealTimeMetricKind);
  out.AppendU64(static_cast<uint64_t>(now));
  out.AppendU8(kMetricVersion);
  out.AppendU32(static_cast<uint32_t>(oid));
  out.AppendU16(size);
  out.Append(dataBuffer.Unread());
}

RealTimeMetric NewRealTimeMetric(int16_t instId) {
  RealTimeMetric metric;
  metric.oid = kOidBase + instId;
  metric.now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return metric;
}

}  // namespace halvoren::records
