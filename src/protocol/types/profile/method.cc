// The value form of the method content.
#include "protocol/types/profile/method.h"

#include "protocol/types/base/value_sink.h"
#include "protocol/types/profile/abstract.h"

namespace halvoren::profile {

wire::Pack Method::Pack(const DataType& entry) const {
  return wire::PackOf([&](auto& s) { Layout(s, entry); });
}

}  // namespace halvoren::profile
