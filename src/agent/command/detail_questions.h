// DetailQuestions: the data server's "active_detail" questions a slave has
// been asked and has not answered yet, by request id. Only an answer to one
// of them is forwarded; the last kMaxPendingDetails are remembered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/layer.h"

namespace halvoren::agent::command {

class DetailQuestions {
 public:
  // Remembers `request_id` (0 is never forwarded, so never remembered); when
  // kMaxPendingDetails are remembered already, the oldest is forgotten.
  void Remember(uint32_t request_id);
  // Forgets `request_id` and returns whether it was asked.
  bool Take(uint32_t request_id);

 private:
  // Request ids, 0 for a free slot; a ring once it holds kMaxPendingDetails.
  std::vector<uint32_t> ids_;
  size_t next_ = 0;
};

}  // namespace halvoren::agent::command
