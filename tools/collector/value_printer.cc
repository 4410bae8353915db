#include "collector/value_printer.h"

#include <fmt/format.h>

#include <bit>
#include <string>
#include <string_view>
#include <unordered_set>

namespace halvoren::collector {
namespace {

constexpr std::string_view kCutShort =
    "value cut short or not in canonical form (duplicate map key?)";

constexpr uint8_t kCodeAbsent = 0x00;
constexpr uint8_t kCodeByte = 0x01;
constexpr uint8_t kCodeInt16 = 0x02;
constexpr uint8_t kCodeInt = 0x03;
constexpr uint8_t kCodeInt64 = 0x04;
constexpr uint8_t kCodeFloat = 0x05;
constexpr uint8_t kCodeInt24 = 0x07;
constexpr uint8_t kCodeTinyString = 0x11;
constexpr uint8_t kCodeSmallString = 0x12;
constexpr uint8_t kCodeString = 0x13;
constexpr uint8_t kCodeStrings = 0x2C;
constexpr uint8_t kCodeList = 0x31;
constexpr uint8_t kCodeMap = 0x32;

// One strict read of a typed value (codes 00 to 04, 11 to 13, 2C, 31, 32)
// into JSON. Every declared length and count is checked against the input
// as it is consumed, so the work is bounded by the input's size whatever a
// count announces. A repeated Map key is remembered and reported once the
// value has been read, so that an unknown code later in the value is
// reported first, as a data server's decoding would meet it.
class TypedReader {
 public:
  explicit TypedReader(RawReader& in) : in_(in) {}

  void Value(JsonWriter& json, int depth) {
    uint8_t code = static_cast<uint8_t>(Unsigned(1));
    switch (code) {
      case kCodeAbsent:
        json.Null();
        return;
      case kCodeByte:
        json.BeginObject().Key("Byte").UInt(Unsigned(1)).EndObject();
        return;
      case kCodeInt16:
        json.BeginObject().Key("Int16").Int(static_cast<int16_t>(Unsigned(2))).EndObject();
        return;
      case kCodeInt:
        json.BeginObject().Key("Int").Int(static_cast<int32_t>(Unsigned(4))).EndObject();
        return;
      case kCodeInt64:
        json.BeginObject().Key("Int64").Int(static_cast<int64_t>(Unsigned(8))).EndObject();
        return;
      case kCodeTinyString:
        json.BeginObject().Key("TinyString").String(Text(1)).EndObject();
        return;
      case kCodeSmallString:
        json.BeginObject().Key("SmallString").String(Text(2)).EndObject();
        return;
      case kCodeString:
        json.BeginObject().Key("String").String(Text(4)).EndObject();
        return;
      case kCodeStrings: {
        uint64_t count = Unsigned(2);
        json.BeginObject().Key("Strings").BeginArray();
        for (uint64_t i = 0; i < count; ++i) json.String(Text(2));
        json.EndArray().EndObject();
        return;
      }
      case kCodeList: {
        Nest(depth);
        uint64_t count = Unsigned(4);
        json.BeginArray();
        for (uint64_t i = 0; i < count; ++i) Value(json, depth + 1);
        json.EndArray();
        return;
      }
      case kCodeMap: {
        Nest(depth);
        uint64_t count = Unsigned(4);
        std::unordered_set<std::string_view> keys;
        json.BeginObject().Key("Map").BeginObject();
        for (uint64_t i = 0; i < count; ++i) {
          auto key = Text(1);
          if (!keys.insert(key).second) repeated_key_ = true;
          json.Key(key);
          Value(json, depth + 1);
        }
        json.EndObject().EndObject();
        return;
      }
      default:
        throw DecodeError(fmt::format("error to decode tavix protocol packet (type: {})", code));
    }
  }

  bool RepeatedKey() const { return repeated_key_; }

 private:
  std::span<const uint8_t> Take(uint64_t n) {
    if (n > in_.Remaining()) throw DecodeError(std::string(kCutShort));
    return in_.Take(n);
  }

  // An unsigned big-endian number of `width` bytes.
  uint64_t Unsigned(int width) {
    uint64_t v = 0;
    for (uint8_t b : Take(static_cast<uint64_t>(width))) v = v << 8 | b;
    return v;
  }

  // A text: its length in `width` bytes, then that many bytes.
  std::string_view Text(int width) {
    auto bytes = Take(Unsigned(width));
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

  // `depth` is the number of Lists and Maps around the one being entered.
  static void Nest(int depth) {
    if (depth + 1 > kMaxValueDepth) {
      throw DecodeError("error to decode tavix protocol packet (nesting too deep)");
    }
  }

  RawReader& in_;
  bool repeated_key_ = false;
};

}  // namespace

void WriteTypedValue(RawReader& in, JsonWriter& json) {
  auto rest = in.Rest();
  if (rest.empty()) throw DecodeError("truncated: no value");
  if (rest[0] == kCodeFloat) {
    RawReader value = in;  // moved into `in` once the value was read
    value.U8();
    uint32_t bits = value.U32();
    in = value;
    json.BeginObject().Key("Float").Float(std::bit_cast<float>(bits)).EndObject();
    return;
  }
  if (rest[0] == kCodeInt24) {
    RawReader value = in;  // moved into `in` once the value was read
    value.U8();
    auto b = value.Take(3);
    in = value;
    int32_t v = static_cast<int32_t>(uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | b[2]);
    if (v & 0x800000) v -= 0x1000000;  // the 24 bits as a signed number
    json.BeginObject().Key("Int24").Int(v).EndObject();
    return;
  }
  RawReader value = in;  // moved into `in` once the value was read
  JsonWriter text;
  TypedReader reader(value);
  reader.Value(text, 0);
  if (reader.RepeatedKey()) throw DecodeError(std::string(kCutShort));
  in = value;
  json.Raw(text.Text());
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
