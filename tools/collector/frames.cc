#include "collector/frames.h"

#include <memory>

#include "collector/json_writer.h"
#include "collector/raw_reader.h"
#include "collector/record_printer.h"
#include "collector/value_printer.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/texts.h"

namespace halvoren::collector {

std::vector<uint8_t> BuildFrame(uint32_t stream_id, std::span<const uint8_t> payload) {
  wire::ByteBuffer frame;
  frame.Reserve(9 + payload.size());
  frame.AppendU32(static_cast<uint32_t>(payload.size() + 5));
  frame.AppendU8(0);
  frame.AppendU32(stream_id);
  frame.Append(payload);
  return std::move(frame.MutableBytes());
}

std::vector<uint8_t> BuildRequestFrame(uint32_t stream_id, uint32_t request_id, uint16_t category,
                                       uint8_t method, std::span<const uint8_t> value) {
  wire::ByteBuffer envelope;
  envelope.AppendU8(0);
  envelope.AppendU32(request_id);
  envelope.AppendU32(static_cast<uint32_t>(kRequestTimeout));
  envelope.AppendU16(category);
  envelope.AppendU8(method);
  envelope.Append(value);
  return BuildFrame(stream_id, envelope.Bytes());
}

std::vector<uint8_t> BuildResponseFrame(uint32_t stream_id, uint32_t request_id, uint8_t status,
                                        std::span<const uint8_t> value) {
  wire::ByteBuffer envelope;
  envelope.AppendU8(1);
  envelope.AppendU32(request_id);
  envelope.AppendU8(status);
  envelope.Append(value);
  return BuildFrame(stream_id, envelope.Bytes());
}

std::optional<Envelope> ParseEnvelope(std::span<const uint8_t> payload) {
  try {
    RawReader in(payload);
    Envelope envelope;
    envelope.kind = in.U8();
    envelope.is_response = envelope.kind == 1;
    envelope.request_id = in.U32();
    if (envelope.is_response) {
      envelope.status = in.U8();
    } else {
      envelope.timeout = in.U32();
      envelope.category = in.U16();
      envelope.method = in.U8();
    }
    envelope.value = in.Rest();
    return envelope;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

std::string DescribeFrame(std::string_view time, uint64_t conn, std::span<const uint8_t> body) {
  JsonWriter json;
  json.BeginObject().Key("time").String(time).Key("conn").UInt(conn);
  if (body.size() < 4) {
    json.Key("kind").String("malformed").Key("error").String("frame without stream id");
    json.Key("hex").Hex(body).EndObject();
    return json.Take();
  }
  RawReader in(body);
  json.Key("stream").UInt(in.U32());
  auto payload = in.Rest();
  auto envelope = ParseEnvelope(payload);
  if (!envelope) {
    json.Key("kind").String("malformed").Key("error").String("envelope too short");
    json.Key("hex").Hex(payload).EndObject();
    return json.Take();
  }
  if (envelope->is_response) {
    json.Key("kind").String("response").Key("request_id").UInt(envelope->request_id);
    json.Key("status").UInt(envelope->status);
    WriteEnvelopeValue(envelope->value, json);
  } else {
    json.Key("kind").String("request");
    if (envelope->kind != 0) json.Key("kind_byte").UInt(envelope->kind);
    json.Key("request_id").UInt(envelope->request_id);
    json.Key("timeout").UInt(envelope->timeout);
    json.Key("category").UInt(envelope->category).Key("method").UInt(envelope->method);
    if (envelope->category == kCategoryAgentData && envelope->method == kMethodPutRecord) {
      json.Key("value");
      WriteTypedRecord(envelope->value, json);
    } else if (envelope->category == kCategoryAgentData &&
               envelope->method == kMethodPutRawRecord) {
      json.Key("value");
      WriteRawRecord(envelope->value, json);
    } else {
      WriteEnvelopeValue(envelope->value, json);
    }
  }
  json.EndObject();
  return json.Take();
}

std::vector<uint8_t> EncodeSessionAnswer(const SessionAnswer& answer) {
  wire::Map map;
  map.Set("result", std::make_unique<wire::SmallString>(answer.result));
  if (answer.reason) map.Set("reason", std::make_unique<wire::SmallString>(*answer.reason));
  if (answer.assigned_instance_id) {
    map.Set("assignedInstanceId", std::make_unique<wire::Int16>(*answer.assigned_instance_id));
  }
  wire::ByteBuffer out;
  map.Write(out);
  return std::move(out.MutableBytes());
}

}  // namespace halvoren::collector
