// DBConnection: database connection counts of one instance (record kind 206).
// Each slave keeps its last reported counts in one; the system metrics loop
// sends their sums. Written through its layout (layout.h).
#pragma once

#include <cstdint>

#include "protocol/layer.h"
#include "protocol/types/base/type.h"

namespace halvoren::records {

inline constexpr uint16_t kDBConnectionKind = 206;

class DBConnection final : public wire::Type {
 public:
  int32_t InstanceId = 0;
  int32_t Total = 0;
  int32_t Active = 0;

  wire::TypeCode Code() const override { return wire::TypeCode::kRecord; }
  // 00 CE, then InstanceId as an Int, Total and Active as Int24s, each in
  // its typed form (only the low 24 bits of the counts go out).
  template <typename Sink>
  void Layout(Sink& s) const {
    s.ShortKind(kDBConnectionKind);
    s.TypedInt(InstanceId);
    s.Int24(Total);
    s.Int24(Active);
  }
  void Write(wire::ByteBuffer& out) const override;
};

}  // namespace halvoren::records
