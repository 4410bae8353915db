// Error: the content of an entry that reports an error raised during the
// transaction (DataError): its kind and the hash of its name.
#pragma once

#include <cstdint>

#include "protocol/layer.h"
#include "protocol/types/profile/data_type_id.h"
#include "protocol/types/profile/entry_header.h"

namespace halvoren::profile {

using ErrorType = int16_t;

struct Error {
  profile::ErrorType ErrorType = 0;
  int64_t ErrorHash = 0;

  DataTypeId Type() const { return DataError; }
  // The content's Pack: Numbers StartTime, StartCPU; Pack(Int16 ErrorType,
  // Number ErrorHash).
  template <typename Sink>
  void Layout(Sink& s, const EntryHeader& entry) const {
    ContentPack(s, entry, Opening::kStart, 1, [&] {
      s.Pack(2, [&] {
        s.Int16(ErrorType);
        s.Number(ErrorHash);
      });
    });
  }
};

}  // namespace halvoren::profile
