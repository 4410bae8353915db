#include "collector/value_printer.h"

#include <algorithm>
#include <bit>
#include <exception>

#include "protocol/types/base/containers.h"
#include "protocol/types/base/decode.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/texts.h"

namespace halvoren::collector {
namespace {

using wire::TypeCode;

void OneKey(JsonWriter& json, std::string_view kind) { json.BeginObject().Key(kind); }

}  // namespace

void WriteValue(const wire::Type* value, JsonWriter& json) {
  if (value == nullptr) {
    json.Null();
    return;
  }
  switch (value->Code()) {
    case TypeCode::kNull:
      OneKey(json, "Null");
      json.Null().EndObject();
      return;
    case TypeCode::kByte:
      OneKey(json, "Byte");
      json.UInt(wire::As<wire::Byte>(value)->Data).EndObject();
      return;
    case TypeCode::kInt16:
      OneKey(json, "Int16");
      json.Int(wire::As<wire::Int16>(value)->Data).EndObject();
      return;
    case TypeCode::kInt:
      OneKey(json, "Int");
      json.Int(wire::As<wire::Int>(value)->Data).EndObject();
      return;
    case TypeCode::kInt64:
      OneKey(json, "Int64");
      json.Int(wire::As<wire::Int64>(value)->Data).EndObject();
      return;
    case TypeCode::kFloat:
      OneKey(json, "Float");
      json.Float(wire::As<wire::Float>(value)->Data).EndObject();
      return;
    case TypeCode::kInt24:
      OneKey(json, "Int24");
      json.Int(wire::As<wire::Int24>(value)->Data).EndObject();
      return;
    case TypeCode::kTinyString:
      OneKey(json, "TinyString");
      json.String(wire::As<wire::TinyString>(value)->Data).EndObject();
      return;
    case TypeCode::kSmallString:
      OneKey(json, "SmallString");
      json.String(wire::As<wire::SmallString>(value)->Data).EndObject();
      return;
    case TypeCode::kString:
      OneKey(json, "String");
      json.String(wire::As<wire::String>(value)->Data).EndObject();
      return;
    case TypeCode::kStrings:
      OneKey(json, "Strings");
      json.BeginArray();
      for (const auto& text : wire::As<wire::Strings>(value)->Data) json.String(text);
      json.EndArray().EndObject();
      return;
    case TypeCode::kList:
      json.BeginArray();
      for (const auto& element : wire::As<wire::List>(value)->Data) WriteValue(element.get(), json);
      json.EndArray();
      return;
    case TypeCode::kMap:
      OneKey(json, "Map");
      json.BeginObject();
      for (const auto& [key, entry] : wire::As<wire::Map>(value)->Data) {
        json.Key(key);
        WriteValue(entry.get(), json);
      }
      json.EndObject().EndObject();
      return;
    case TypeCode::kRecord:
      break;
  }
  // A record object never comes out of decoding; show its encoding instead.
  wire::ByteBuffer bytes;
  value->Write(bytes);
  OneKey(json, "record_hex");
  json.Hex(bytes.Bytes()).EndObject();
}

void WriteTypedValue(RawReader& in, JsonWriter& json) {
  auto rest = in.Rest();
  if (rest.empty()) throw DecodeError("truncated: no value");
  if (rest[0] == static_cast<uint8_t>(TypeCode::kFloat)) {
    in.U8();
    uint32_t bits = in.U32();
    json.BeginObject().Key("Float").Float(std::bit_cast<float>(bits)).EndObject();
    return;
  }
  if (rest[0] == static_cast<uint8_t>(TypeCode::kInt24)) {
    in.U8();
    auto b = in.Take(3);
    int32_t v = static_cast<int32_t>(uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | b[2]);
    if (v & 0x800000) v -= 0x1000000;  // the 24 bits as a signed number
    json.BeginObject().Key("Int24").Int(v).EndObject();
    return;
  }
  wire::ByteBuffer buffer(rest);
  wire::TypePtr value;
  try {
    value = wire::Decode(buffer);
  } catch (const std::exception& e) {
    throw DecodeError(e.what());
  }
  size_t used = rest.size() - buffer.Remaining();
  wire::ByteBuffer again;
  if (value) {
    value->Write(again);
  } else {
    again.AppendU8(0);
  }
  if (!std::ranges::equal(again.Bytes(), rest.first(used))) {
    throw DecodeError("value cut short or not in canonical form (duplicate map key?)");
  }
  in.Take(used);
  WriteValue(value.get(), json);
}

void WriteEnvelopeValue(std::span<const uint8_t> bytes, JsonWriter& json) {
  json.Key("value");
  if (bytes.empty()) {
    json.Null();
    return;
  }
  RawReader in(bytes);
  JsonWriter value;
  try {
    WriteTypedValue(in, value);
  } catch (const DecodeError& e) {
    json.Null().Key("error").String(e.what()).Key("hex").Hex(bytes);
    return;
  }
  json.Raw(value.Text());
  if (!in.AtEnd()) json.Key("trailing_hex").Hex(in.Rest());
}

}  // namespace halvoren::collector
