// The value form of the file content.
#include "protocol/types/profile/file.h"

#include "protocol/types/base/value_sink.h"
#include "protocol/types/profile/abstract.h"

namespace halvoren::profile {

wire::Pack File::Pack(const DataType& entry) const {
  return wire::PackOf([&](auto& s) { Layout(s, entry); });
}

}  // namespace halvoren::profile
