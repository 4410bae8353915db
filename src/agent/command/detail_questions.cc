#include "agent/command/detail_questions.h"

#include <algorithm>

#include "agent/slave_limits.h"

namespace halvoren::agent::command {

void DetailQuestions::Remember(uint32_t request_id) {
  // An answer with request id 0 is never forwarded: nothing to remember.
  if (request_id == 0) return;
  if (std::find(ids_.begin(), ids_.end(), request_id) != ids_.end()) return;
  if (ids_.size() < kMaxPendingDetails) {
    ids_.push_back(request_id);
    return;
  }
  // Full: the oldest question is forgotten.
  ids_[next_] = request_id;
  next_ = (next_ + 1) % kMaxPendingDetails;
}

bool DetailQuestions::Take(uint32_t request_id) {
  auto it = std::find(ids_.begin(), ids_.end(), request_id);
  if (request_id == 0 || it == ids_.end()) return false;
  *it = 0;  // answered: a second answer to the same question is not forwarded
  return true;
}

}  // namespace halvoren::agent::command
