// Frames and envelopes of the data server link, built straight into one byte
// buffer. A frame is: length (u32, the bytes after it), flag 00, stream id
// (u32), payload; the keep-alive frame is 00 00 00 01 01. A request payload is
// 00, request id, timeout 4000, category (u16), method (u8), value; a
// response payload is 01, request id, status, value (typed form). Pure
// functions, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/command_codes.h"
#include "protocol/layer.h"
#include "protocol/request_value.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/type.h"

namespace halvoren::protocol {

inline constexpr size_t kFrameLengthSize = 4;
// Length, flag and stream id.
inline constexpr size_t kFrameHeaderSize = 9;
// Kind, request id, timeout, category, method.
inline constexpr size_t kRequestEnvelopeHeaderSize = 12;
// The largest request envelope (header and value) the gateway sends.
inline constexpr size_t kMaxRequestEnvelopeSize = 8192;
// The timeout field of every request the gateway sends.
inline constexpr int32_t kRequestTimeout = 4000;
inline constexpr std::array<uint8_t, 5> kKeepAliveFrame = {0x00, 0x00, 0x00, 0x01, 0x01};

inline constexpr const char* kUndefinedRequestValue = "protocol request undefined type data";
inline constexpr const char* kOversizedRequest = "not implemented to request over-sized data";

// Appends a frame header with a length placeholder and returns the offset at
// which the frame starts, for FinishFrame.
size_t BeginFrame(wire::ByteBuffer& out, uint32_t stream_id);

// Back-fills the length of the frame begun at `start` from what has been
// appended since. REQUIRES: the frame is shorter than 2^31 bytes.
void FinishFrame(wire::ByteBuffer& out, size_t start);

// Appends one whole frame (`WriteFrame`): length = payload length + 5.
void AppendFrame(wire::ByteBuffer& out, uint32_t stream_id, std::span<const uint8_t> payload);

// Appends a whole request frame whose stream id and request id are both `id`
// and returns true. An envelope longer than kMaxRequestEnvelopeSize is not
// appended: returns false, without logging (the caller tells what was
// refused; its text is kOversizedRequest). An empty value is logged and
// thrown as "protocol request undefined type data": a caller's fault, never
// the data's. On a refusal, that throw and a failure of the value's own
// writer, `out` is left as it was (a byte buffer value is still emptied when
// the size check fails: it has been consumed).
[[nodiscard]] bool AppendRequestFrame(wire::ByteBuffer& out, uint32_t id, CommandCategory category,
                                      CommandMethod method, const RequestValue& value);

// Appends a whole response frame: stream id, then 01, the request id being
// answered, the status and the value's typed form. No size limit.
void AppendResponseFrame(wire::ByteBuffer& out, uint32_t stream_id, uint32_t request_id,
                         ResponseStatus status, const wire::Type& value);

}  // namespace halvoren::protocol
