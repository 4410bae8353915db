// The collector's side of the data server link, without I/O: the preface,
// building request and response frames, parsing a received frame's envelope
// and describing it as one JSON line, and the answer to a session request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::collector {

inline constexpr std::string_view kPreface = "Halvoren5Protocol";
inline constexpr std::string_view kBadPreface = "halvoren5protocol";
// Frames longer than this are refused and the connection is closed.
inline constexpr uint32_t kMaxFrameLength = 16 * 1024 * 1024;
inline constexpr int32_t kRequestTimeout = 4000;
inline constexpr uint16_t kCategorySession = 1;
inline constexpr uint8_t kMethodCreateSession = 1;
inline constexpr uint16_t kCategoryAgentData = 722;
inline constexpr uint8_t kMethodPutRecord = 1;
inline constexpr uint8_t kMethodPutRawRecord = 2;
inline constexpr uint8_t kStatusOk = 1;

// A frame: the length (5 + payload length) as 4 bytes, the flag 00, the
// stream id, the payload.
std::vector<uint8_t> BuildFrame(uint32_t stream_id, std::span<const uint8_t> payload);

// A request frame: envelope 00, request id, timeout 4000, category, method,
// then `value` (a typed value) as it is.
std::vector<uint8_t> BuildRequestFrame(uint32_t stream_id, uint32_t request_id, uint16_t category,
                                       uint8_t method, std::span<const uint8_t> value);

// A response frame: envelope 01, request id, status, then `value` as it is.
std::vector<uint8_t> BuildResponseFrame(uint32_t stream_id, uint32_t request_id, uint8_t status,
                                        std::span<const uint8_t> value);

struct Envelope {
  uint8_t kind = 0;  // 01 response; anything else a request
  bool is_response = false;
  uint32_t request_id = 0;
  uint32_t timeout = 0;   // requests only
  uint16_t category = 0;  // requests only
  uint8_t method = 0;     // requests only
  uint8_t status = 0;     // responses only
  std::span<const uint8_t> value;
};

// Parses the payload of a frame. A kind byte 01 is a response; any other is
// a request. Returns nothing when the payload is shorter than its header.
std::optional<Envelope> ParseEnvelope(std::span<const uint8_t> payload);

// The JSON line of one received frame whose length was more than 1; `body`
// is what follows the flag byte (stream id and payload). See the README for
// the fields.
std::string DescribeFrame(std::string_view time, uint64_t conn, std::span<const uint8_t> body);

// What the collector answers to a session request.
struct SessionAnswer {
  std::string result = "OK";
  std::optional<std::string> reason;
  std::optional<int16_t> assigned_instance_id;
};

// The typed Map {"result": SmallString, ["reason": SmallString],
// ["assignedInstanceId": Int16]}.
std::vector<uint8_t> EncodeSessionAnswer(const SessionAnswer& answer);

}  // namespace halvoren::collector
