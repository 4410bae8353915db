// Walking the whole frames of a byte buffer: where each frame ends, which
// frames are requests, and giving frames new stream ids. Used when frames
// built for one connection go out on another (each connection numbers its
// own frames). Pure functions, no I/O; untrusted or cut input is walked only
// as far as its whole frames go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/layer.h"
#include "protocol/request_batch.h"

namespace halvoren::protocol {

// The size of the frame at the start of `bytes` (its length field and what
// follows it), or nullopt when the frame is cut short or its length is 0.
std::optional<size_t> WholeFrameSize(std::span<const uint8_t> bytes);

// Whether `frame` (one whole frame) is a request: it has a stream id and its
// payload begins with the request kind 00 and a request id.
bool IsRequestFrame(std::span<const uint8_t> frame);

// What RestampFrames walked: the whole frames at the start of the buffer and
// their bytes. Bytes after them (a frame cut short, or a length of 0) are
// left as they were.
struct FrameWalk {
  uint64_t frames = 0;
  size_t bytes = 0;
};

// The whole frames at the start of `bytes`, counted without changing them.
FrameWalk WalkFrames(std::span<const uint8_t> bytes);

// Gives every whole frame of `bytes`, in order, the next stream id of `ids`;
// a request frame's request id becomes the same id. A frame without a
// stream id (the keep-alive) is left as it is and takes no id.
FrameWalk RestampFrames(std::span<uint8_t> bytes, StreamIdSource& ids);

}  // namespace halvoren::protocol
