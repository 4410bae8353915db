// File: the content of an entry that records a file access (DataFile): the
// file's name and the access mode.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/layer.h"
#include "protocol/types/profile/data_type_id.h"
#include "protocol/types/profile/entry_header.h"

namespace halvoren::profile {

struct File {
  std::string_view Name;  // not owned: see Data
  uint8_t Mode = 0;

  DataTypeId Type() const { return DataFile; }
  // The content's Pack: Numbers StartTime, StartCPU; Byte Mode; String Name.
  template <typename Sink>
  void Layout(Sink& s, const EntryHeader& entry) const {
    ContentPack(s, entry, Opening::kStart, 2, [&] {
      s.Byte(Mode);
      s.String(Name);
    });
  }
};

}  // namespace halvoren::profile
