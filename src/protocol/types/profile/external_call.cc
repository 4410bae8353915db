// The value form of the external call content.
#include "protocol/types/profile/external_call.h"

#include "protocol/types/base/value_sink.h"
#include "protocol/types/profile/abstract.h"

namespace halvoren::profile {

wire::Pack ExternalCall::Pack(const DataType& entry) const {
  return wire::PackOf([&](auto& s) { Layout(s, entry); });
}

}  // namespace halvoren::profile
