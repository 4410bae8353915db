#include "agent/carry_over.h"

#include <optional>
#include <utility>

#include "protocol/frame_walk.h"
#include "utils/logger.h"

namespace halvoren::agent {

namespace {
// Up to this much is grown as needed.
constexpr size_t kKeptCapacity = size_t{256} * 1024;
}  // namespace

CarryOver::CarryOver(size_t max_bytes, protocol::LinkCounters& counters)
    : max_bytes_(max_bytes), counters_(counters) {
  held_.carry = true;
}

void CarryOver::Keep(protocol::FrameBatch&& frames) {
  const bool fits = held_.bytes.Remaining() + frames.bytes.Remaining() <= max_bytes_;
  if (fits && held_.bytes.Empty() && AllWhole(frames)) {
    // The usual case, one connection's frames: taken as they are, no copy.
    const bool carry = held_.carry;
    held_ = std::move(frames);
    held_.carry = carry;
    return;
  }
  if (!fits && overflow_ && AllWhole(frames) && overflow_(frames)) return;
  Append(frames);
}

bool CarryOver::AllWhole(const protocol::FrameBatch& frames) {
  const protocol::FrameWalk walk = protocol::WalkFrames(frames.bytes.Unread());
  return walk.bytes == frames.bytes.Remaining() && walk.frames == frames.frames;
}

void CarryOver::Append(const protocol::FrameBatch& frames) {
  uint64_t dropped_frames = 0;
  uint64_t dropped_bytes = 0;
  uint64_t kept_frames = 0;
  std::span<const uint8_t> rest = frames.bytes.Unread();
  // Room for the whole bound at once, as the writer's queue takes it: a
  // doubling series would take up to twice the bound and leave the heap
  // fragmented; one allocation of the bound is mapped and unmapped whole.
  if (held_.bytes.Remaining() + rest.size() > kKeptCapacity &&
      held_.bytes.MutableBytes().capacity() < max_bytes_) {
    held_.bytes.Reserve(max_bytes_);
  }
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
