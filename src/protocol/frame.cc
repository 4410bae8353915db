/*
 * Builds frames in place at the end of a buffer that may already hold others. BeginFrame writes a
 * header with a zero length and returns its offset, the payload is appended, and FinishFrame
 * derives the length from the buffer's growth.
 */
#include "protocol/frame.h"

#include "utils/coding.h"
#include "utils/failure.h"

namespace halvoren::protocol {

size_t BeginFrame(wire::ByteBuffer& out, uint32_t stream_id) {
  const size_t start = out.Size();
  out.AppendU32(0);  // length, back-filled by FinishFrame
  out.AppendU8(0x00);
  out.AppendU32(stream_id);
  return start;
}

void FinishFrame(wire::ByteBuffer& out, size_t start) {
  // The length covers flag and stream id too: a 3-byte payload makes a 12-byte frame with length
  // 8.
  const auto length = static_cast<uint32_t>(out.Size() - start - kFrameLengthSize);
  uint8_t bytes[4];
  utils::EncodeBig32(bytes, length);
  out.Overwrite(start, bytes);
}

void AppendFrame(wire::ByteBuffer& out, uint32_t stream_id, std::span<const uint8_t> payload) {
  const size_t start = BeginFrame(out, stream_id);
  out.Append(payload);
  FinishFrame(out, start);
}

bool AppendRequestFrame(wire::ByteBuffer& out, uint32_t id, CommandCategory category,
                        CommandMethod method, const RequestValue& value) {
  // Checked before BeginFrame, so the throw leaves nothing to undo.
  if (value.Empty()) LogAndThrow(kUndefinedRequestValue);
  const size_t start = BeginFrame(out, id);
  const size_t envelope_start = out.Size();
  out.AppendU8(0x00);
  out.AppendU32(id);
  out.AppendU32(static_cast<uint32_t>(kRequestTimeout));
  out.AppendU16(category);
  out.AppendU8(method);
  try {
    value.WriteTo(out);
  } catch (...) {
    out.MutableBytes().resize(start);  // a record that cannot write itself
    throw;
  }
  // Measured only after the value is written; the 12-byte envelope header leaves 8180 bytes for
  // it. The 9-byte frame header does not count.
  if (out.Size() - envelope_start > kMaxRequestEnvelopeSize) {
    out.MutableBytes().resize(start);
    return false;
  }
  FinishFrame(out, start);
  return true;
}

void AppendResponseFrame(wire::ByteBuffer& out, uint32_t stream_id, uint32_t request_id,
                         ResponseStatus status, const wire::Type& value) {
  const size_t start = BeginFrame(out, stream_id);
  out.AppendU8(0x01);
  out.AppendU32(request_id);
  out.AppendU8(status);
  value.Write(out);
  FinishFrame(out, start);
}

}  // namespace halvoren::protocol
