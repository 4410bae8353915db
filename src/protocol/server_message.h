// The data server's frames as the reader task sees them: a TavixStream (the
// stream id and the payload after it) and its parsed envelope, a
// TavixServerMessage holding either a TavixRequest or a TavixResponse.
// Decode is pure and lenient: missing bytes read as zero, missing values as
// absent; only an unknown type code inside the value fails.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/command_codes.h"
#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/type.h"

namespace halvoren::protocol {

struct TavixStream {
  uint32_t streamId = 0;
  wire::ByteBuffer payload;  // the envelope, from its read position on
};

TavixStream NewTavixStream(uint32_t stream_id, wire::ByteBuffer payload);

struct TavixResponse {
  ResponseStatus StatusCode = 0;
  wire::TypePtr Param;  // present only with status 1 and bytes left
};

struct TavixRequest {
  CommandCategory Category = 0;
  CommandMethod Method = 0;
  uint32_t Timeout = 0;  // read, never used
  wire::TypePtr Param;   // absent when nothing is left
};

struct TavixServerMessage {
  TavixStream stream;
  bool isResponse = false;
  uint32_t requestId = 0;
  std::optional<TavixResponse> response;  // set iff isResponse
  std::optional<TavixRequest> request;    // set iff !isResponse
};

// Parses the envelope of one received frame. Kind 01 is a response, any
// other kind (00 for an empty payload) a request. Throws the Failure of
// wire::Decode (logged there) for an unknown type code in the value.
TavixServerMessage Decode(TavixStream stream);

}  // namespace halvoren::protocol
