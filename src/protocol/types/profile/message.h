// Message: the content of an entry that carries a free text the application
// logged into its profile (DataMessage).
#pragma once

#include <string_view>

#include "protocol/layer.h"
#include "protocol/types/profile/data_type_id.h"
#include "protocol/types/profile/entry_header.h"

namespace halvoren::profile {

struct Message {
  std::string_view Message;  // not owned: see Data

  DataTypeId Type() const { return DataMessage; }
  // The content's Pack: Numbers StartTime, StartCPU, ElapsedTime; String
  // Message.
  template <typename Sink>
  void Layout(Sink& s, const EntryHeader& entry) const {
    ContentPack(s, entry, Opening::kStartElapsed, 1, [&] { s.String(Message); });
  }
};

}  // namespace halvoren::profile
