/*
 * Splits a received payload into its envelope fields in wire order and leaves the value itself to
 * wire::Decode. The stream is moved into the message first, so the reads advance the message's own
 * payload.
 */
#include "protocol/server_message.h"

#include <utility>

#include "protocol/types/base/decode.h"

namespace halvoren::protocol {

TavixStream NewTavixStream(uint32_t stream_id, wire::ByteBuffer payload) {
  return TavixStream{stream_id, std::move(payload)};
}

TavixServerMessage Decode(TavixStream stream) {
  TavixServerMessage message;
  message.stream = std::move(stream);
  wire::ByteBuffer& in = message.stream.payload;
  const uint8_t kind = in.ReadU8();
  message.requestId = in.ReadU32();
  if (kind == 0x01) {
    message.isResponse = true;
    TavixResponse& response = message.response.emplace();
    response.StatusCode = in.ReadU8();
    // The bytes 01 00 00 00 07 01 give a response to request 7 with status 1 and a null Param, as
    // nothing is left.
    if (response.StatusCode == ResponseStatusOk && !in.Empty()) response.Param = wire::Decode(in);
    return message;
  }
  TavixRequest& request = message.request.emplace();
  request.Timeout = in.ReadU32();
  request.Category = in.ReadU16();
  request.Method = in.ReadU8();
  request.Param = wire::Decode(in);
  return message;
}

}  // namespace halvoren::protocol
