// CarryOver: the frames that a given-up data server connection had queued
// and never handed to the kernel, kept until the next session is confirmed
// and then handed to that connection before anything else, in their order,
// with its stream ids. The one place where carried frames wait: at most
// `max_bytes` of them; what does not fit goes to the overflow (the spool,
// while one is on), else it is dropped and counted.
//
// Single-threaded: used on the io_context thread, never across a suspension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "agent/layer.h"
#include "protocol/frame_writer.h"
#include "protocol/link_counters.h"
#include "protocol/protocol.h"

namespace halvoren::agent {

class CarryOver {
 public:
  // REQUIRES: `counters` outlives the carry-over.
  CarryOver(size_t max_bytes, protocol::LinkCounters& counters);
  CarryOver(const CarryOver&) = delete;
  CarryOver& operator=(const CarryOver&) = delete;

  // Takes a batch of whole frames that would not fit, and says whether it
  // took it (when not, it leaves the batch as it was).
  // It moves from the batch only when it takes it.
  using Overflow = std::function<bool(protocol::FrameBatch&)>;
  // From now on a batch that does not fit within max_bytes is offered to
  // `overflow` whole, before anything of it is dropped.
  void SetOverflow(Overflow overflow) { overflow_ = std::move(overflow); }

  // Keeps `frames` (whole frames, as a closed connection's writer left them)
  // after those kept already. When they do not all fit, the overflow (if
  // any) takes them whole; otherwise frames beyond max_bytes are dropped and
  // counted as dropped, with the transactions of `frames` when any of them
  // is dropped (they may have been part of what went).
  void Keep(protocol::FrameBatch&& frames);

  // Hands everything kept to `conn`, whose session has just been
  // confirmed (TavixProtocol::SendCarried), and counts it as carried.
  void HandTo(protocol::TavixProtocol& conn);

  uint64_t Frames() const { return held_.frames; }
  size_t Bytes() const { return held_.bytes.Remaining(); }
  uint32_t Transactions() const { return held_.transactions; }

 private:
  // Whether `frames` is whole frames, as many as it says.
  static bool AllWhole(const protocol::FrameBatch& frames);
  // Keep, by copying frame by frame within the bound.
  void Append(const protocol::FrameBatch& frames);

  size_t max_bytes_;
  protocol::LinkCounters& counters_;
  Overflow overflow_;
  protocol::FrameBatch held_;
};

}  // namespace halvoren::agent
