// Stream ids for a request batch built without a connection: 1, 2, 3, ...
// as a new connection hands them out.
#pragma once

#include <cstdint>

#include "protocol/request_batch.h"

namespace halvoren::testing {

class CountingStreamIds final : public protocol::StreamIdSource {
 public:
  uint32_t NextStreamId() override { return ++last_; }
  uint32_t Last() const { return last_; }

 private:
  uint32_t last_ = 0;
};

}  // namespace halvoren::testing
