/*
 * Steps through back-to-back frames by their length fields. WholeFrameSize yields each step and
 * ends both walks when no whole frame is left; as it refuses a zero length, each step advances at
 * least 5 bytes.
 */
#include "protocol/frame_walk.h"

#include "protocol/frame.h"
#include "utils/coding.h"

namespace halvoren::protocol {

namespace {
// Offsets inside a frame: the flag, the stream id, the payload's kind byte
// and the request id that follows it.
constexpr size_t kStreamIdOffset = 5;
constexpr size_t kKindOffset = kFrameHeaderSize;
constexpr size_t kRequestIdOffset = kKindOffset + 1;
constexpr uint8_t kRequestKind = 0x00;
}  // namespace

std::optional<size_t> WholeFrameSize(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFrameLengthSize) return std::nullopt;
  const uint32_t length = utils::DecodeBig32(bytes.data());
  // The check above keeps this subtraction from wrapping.
  if (length == 0 || length > bytes.size() - kFrameLengthSize) return std::nullopt;
  return kFrameLengthSize + length;
}

bool IsRequestFrame(std::span<const uint8_t> frame) {
  // At least 14 bytes: the 9-byte header, the kind and a 4-byte request id, so the kind byte is
  // read only when present.
  return frame.size() >= kRequestIdOffset + 4 && frame[kKindOffset] == kRequestKind;
}

FrameWalk WalkFrames(std::span<const uint8_t> bytes) {
  FrameWalk walk;
  while (const std::optional<size_t> size = WholeFrameSize(bytes.subspan(walk.bytes))) {
    ++walk.frames;
    walk.bytes += *size;
  }
  return walk;
}

FrameWalk RestampFrames(std::span<uint8_t> bytes, StreamIdSource& ids) {
  FrameWalk walk;
  while (walk.bytes < bytes.size()) {
    const std::span<uint8_t> rest = bytes.subspan(walk.bytes);
    const std::optional<size_t> size = WholeFrameSize(rest);
    if (!size) break;
    const std::span<uint8_t> frame = rest.first(*size);
    // The 5-byte keep-alive frame ends before offset 5, where a stream id would be written.
    if (frame.size() >= kFrameHeaderSize) {
      const uint32_t id = ids.NextStreamId();
      utils::EncodeBig32(frame.data() + kStreamIdOffset, id);
      // Both ids must match, as AppendRequestFrame writes them.
      if (IsRequestFrame(frame)) utils::EncodeBig32(frame.data() + kRequestIdOffset, id);
    }
    ++walk.frames;
    walk.bytes += *size;
  }
  return walk;
}

}  // namespace halvoren::protocol
