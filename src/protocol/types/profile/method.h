// Method: the content of an entry that records one call of a method of the
// application (DataMethod): the hash of the method's name and of its error.
#pragma once

#include <cstdint>

#include "protocol/layer.h"
#include "protocol/types/profile/data_type_id.h"
#include "protocol/types/profile/entry_header.h"

namespace halvoren::profile {

struct Method {
  int64_t NameHash = 0;
  int64_t ErrorHash = 0;

  DataTypeId Type() const { return DataMethod; }
  // The content's Pack: Numbers StartTime, StartCPU, ElapsedTime,
  // ElapsedCPU, NameHash, ErrorHash and the constant 0.
  template <typename Sink>
  void Layout(Sink& s, const EntryHeader& entry) const {
    ContentPack(s, entry, Opening::kStartElapsedCpu, 3, [&] {
      s.Number(NameHash);
      s.Number(ErrorHash);
      s.Number(0);
    });
  }
};

}  // namespace halvoren::profile
