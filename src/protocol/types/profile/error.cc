// The value form of the error content.
#include "protocol/types/profile/error.h"

#include "protocol/types/base/value_sink.h"
#include "protocol/types/profile/abstract.h"

namespace halvoren::profile {

wire::Pack Error::Pack(const DataType& entry) const {
  return wire::PackOf([&](auto& s) { Layout(s, entry); });
}

}  // namespace halvoren::profile
