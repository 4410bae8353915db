// The value form of the message content.
#include "protocol/types/profile/message.h"

#include "protocol/types/base/value_sink.h"
#include "protocol/types/profile/abstract.h"

namespace halvoren::profile {

wire::Pack Message::Pack(const DataType& entry) const {
  return wire::PackOf([&](auto& s) { Layout(s, entry); });
}

}  // namespace halvoren::profile
