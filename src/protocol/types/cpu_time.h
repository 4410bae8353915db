// CPUTime: the host's CPU shares of the last period (record kind 12), each
// between 0 and 1 of the host's total CPU time.
#pragma once

#include <cstdint>

#include "protocol/layer.h"
#include "protocol/types/base/type.h"

namespace halvoren::records {

inline constexpr uint32_t kCPUTimeKind = 12;

class CPUTime final : public wire::RawType {
 public:
  float IoWait = 0;
  float Nice = 0;
  float User = 0;
  float System = 0;

  // 00 00 00 0C, then the content of a Pack of four Floats (raw form):
  // IoWait, Nice, User, System.
  template <typename Sink>
  void Layout(Sink& s) const {
    s.Kind(kCPUTimeKind);
    s.PackContent(4, [&] {
      s.Float(IoWait);
      s.Float(Nice);
      s.Float(User);
      s.Float(System);
    });
  }
  void WriteRaw(wire::ByteBuffer& out) const override;
};

}  // namespace halvoren::records
