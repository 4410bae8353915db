// The real-time metric record: its entries and its layout.
#include "protocol/types/realtime_metric.h"

#include <chrono>

#include "protocol/types/base/buffer_sink.h"
#include "protocol/types/base/layout.h"

namespace halvoren::records {
namespace {

constexpr int32_t kOidBase = 65536;

}  // namespace

void RealTimeMetric::Append(RealTimeMetricKey metricType, const wire::Type& value) {
  // A value of any kind: its own typed form after the key.
  wire::BufferSink(dataBuffer).U16(metricType);
  value.Write(dataBuffer);
  ++size;
}

void RealTimeMetric::AppendFloat(RealTimeMetricKey metricType, float value) {
  // A few bytes appended to the entries so far: no room to make up front.
  wire::BufferSink sink(dataBuffer);
  EntryLayout(sink, metricType, value);
  ++size;
}

void RealTimeMetric::Write(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { Layout(s); });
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
