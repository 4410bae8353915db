/*
 * Packs and unpacks the link's messages in two layers. The request and response builders each
 * write an envelope and hand it to BuildFrame, which puts the length, flag and stream id in front.
 * In the other direction, DescribeFrame takes off the stream id, lets ParseEnvelope split the
 * remainder, and picks a value printer by kind, category and method. EncodeSessionAnswer makes
 * only a typed value, with no envelope or frame around it. The functions share no state.
 */
#include "collector/frames.h"

#include "collector/json_writer.h"
#include "collector/raw_reader.h"
#include "collector/record_printer.h"
#include "collector/typed_writer.h"
#include "collector/value_printer.h"

namespace halvoren::collector {

std::vector<uint8_t> BuildFrame(uint32_t stream_id, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame;
  frame.reserve(9 + payload.size());
  // The length leaves out its own 4 bytes but counts the flag and stream id: a 3-byte payload
  // gives length 8 and a frame of 12 bytes.
  AppendU32(frame, static_cast<uint32_t>(payload.size() + 5));
  AppendU8(frame, 0);
  AppendU32(frame, stream_id);
  AppendBytes(frame, payload);
  return frame;
}

std::vector<uint8_t> BuildRequestFrame(uint32_t stream_id, uint32_t request_id, uint16_t category,
                                       uint8_t method, std::span<const uint8_t> value) {
  std::vector<uint8_t> envelope;
  AppendU8(envelope, 0);
  AppendU32(envelope, request_id);
  AppendU32(envelope, static_cast<uint32_t>(kRequestTimeout));
  AppendU16(envelope, category);
  AppendU8(envelope, method);
  AppendBytes(envelope, value);
  return BuildFrame(stream_id, envelope);
}

std::vector<uint8_t> BuildResponseFrame(uint32_t stream_id, uint32_t request_id, uint8_t status,
                                        std::span<const uint8_t> value) {
  std::vector<uint8_t> envelope;
  AppendU8(envelope, 1);
  AppendU32(envelope, request_id);
  AppendU8(envelope, status);
  AppendBytes(envelope, value);
  return BuildFrame(stream_id, envelope);
}

// A response needs at least 6 bytes and a request 12; an empty value after that is accepted. The
// value is a span that owns nothing, so the payload's bytes must outlive the envelope.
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
  // Checked before the stream id is read, because no handler here would catch a DecodeError.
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
    // The stream id is already in the line, so the hex holds only the payload.
    json.Key("hex").Hex(payload).EndObject();
    return json.Take();
  }
  if (envelope->is_response) {
    json.Key("kind").String("response").Key("request_id").UInt(envelope->request_id);
    json.Key("status").UInt(envelope->status);
    WriteEnvelopeValue(envelope->value, json);
  } else {
    json.Key("kind").String("request");
    // An unusual kind is still shown as a request, so its byte is kept: kind 7 adds "kind_byte" 7.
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
  // The header states the count before the entries, so it must match the keys written below: a
  // reason without an id gives 2.
  uint32_t entries = 1 + (answer.reason ? 1 : 0) + (answer.assigned_instance_id ? 1 : 0);
  TypedWriter out;
  out.MapHeader(entries).MapKey("result").SmallString(answer.result);
  if (answer.reason) out.MapKey("reason").SmallString(*answer.reason);
  // Tests presence, not value, so an id of 0 is still written.
  if (answer.assigned_instance_id) {
    out.MapKey("assignedInstanceId").Int16(*answer.assigned_instance_id);
  }
  return out.Take();
}

}  // namespace halvoren::collector
