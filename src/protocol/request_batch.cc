/*
 * Appends encode straight into one buffer and count a frame only once it is in, so bytes and frame
 * count stay in step until Take or Clear resets both.
 */
#include "protocol/request_batch.h"

#include <utility>

#include "protocol/frame.h"

namespace halvoren::protocol {

void RequestBatch::Reset(StreamIdSource& ids) {
  ids_ = &ids;
  Clear();
}

void RequestBatch::Clear() {
  frames_.bytes.Clear();
  frames_.frames = 0;
  frames_.transactions = 0;
  refused_.clear();
}

bool RequestBatch::AppendRequest(CommandCategory category, CommandMethod method,
                                 const RequestValue& value) {
  // With the source's last id at 6, a refused request uses up 7 and the next frame gets 8.
  if (!AppendRequestFrame(frames_.bytes, ids_->NextStreamId(), category, method, value)) {
    refused_.push_back({category, method});
    return false;
  }
  ++frames_.frames;
  return true;
}

void RequestBatch::AppendResponse(uint32_t request_id, ResponseStatus status,
                                  const wire::Type& value) {
  AppendResponseFrame(frames_.bytes, ids_->NextStreamId(), request_id, status, value);
  ++frames_.frames;
}

FrameBatch RequestBatch::Take() {
  FrameBatch out = std::move(frames_);
  // Moving need not zero the counts, and leftovers would be added to the next batch's.
  frames_ = FrameBatch{};
  refused_.clear();
  return out;
}

}  // namespace halvoren::protocol
