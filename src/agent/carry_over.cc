#include "agent/carry_over.h"

#include <optional>
#include <utility>

#include "protocol/frame_walk.h"
#include "utils/logger.h"

namespace halvoren::agent {

CarryOver::CarryOver(size_t max_bytes, protocol::LinkCounters& counters)
    : max_bytes_(max_bytes), counters_(counters) {
  held_.carry = true;
}

void CarryOver::Keep(const protocol::FrameBatch& frames) {
  uint64_t dropped_frames = 0;
  uint64_t dropped_bytes = 0;
  uint64_t kept_frames = 0;
  std::span<const uint8_t> rest = frames.bytes.Unread();
  while (!rest.empty()) {
    const std::optional<size_t> size = protocol::WholeFrameSize(rest);
    if (!size) {
      // Never made by a writer; counted as one frame lost.
      ++dropped_frames;
      dropped_bytes += rest.size();
      break;
    }
    if (held_.bytes.Remaining() + *size > max_bytes_) {
      ++dropped_frames;
      dropped_bytes += *size;
    } else {
      held_.bytes.Append(rest.first(*size));
      ++kept_frames;
    }
    rest = rest.subspan(*size);
  }
  // The writer's count stays the ledger's: frames it counted and that were
  // not found whole count as dropped too.
  if (frames.frames > kept_frames + dropped_frames) {
    dropped_frames = frames.frames - kept_frames;
  }
  held_.frames += kept_frames;
  if (dropped_frames == 0) {
    held_.transactions += frames.transactions;
    return;
  }
  counters_.frames_dropped += dropped_frames;
  counters_.bytes_dropped += dropped_bytes;
  counters_.transactions_dropped += frames.transactions;
  utils::Logf("data server link: {} carried frames ({} bytes) over the queue bound dropped",
              dropped_frames, dropped_bytes);
}

void CarryOver::HandTo(protocol::TavixProtocol& conn) {
  if (held_.frames == 0) return;
  counters_.frames_carried += held_.frames;
  counters_.bytes_carried += held_.bytes.Remaining();
  counters_.transactions_carried += held_.transactions;
  utils::Logf("data server session: {} frames ({} bytes) carried over from the last connection",
              held_.frames, held_.bytes.Remaining());
  conn.SendCarried(std::exchange(
      held_, protocol::FrameBatch{.bytes = {}, .frames = 0, .transactions = 0, .carry = true}));
}

}  // namespace halvoren::agent
