/*
 * Turns one binary record into a JSON object, or into an "unknown" object with the reason and the
 * bytes when it does not decode. Both entry points go through WriteRecord, which reads the kind,
 * lets a per-kind writer fill a separate JsonWriter and copies that text out only on success.
 * Bodies described by a table go through WriteLayoutFields, which recurses through WriteField into
 * nested Packs and lists. Errors travel up as DecodeError, gaining the path to the failing element
 * on the way. SQL texts are kept between records, so a text record must come before the profile
 * that refers to it.
 */
#include "collector/record_printer.h"

#include <fmt/format.h>

#include <bit>
#include <optional>
#include <string>
#include <unordered_map>

#include "collector/value_printer.h"

namespace halvoren::collector {
namespace {

constexpr uint16_t kRecordRealTimeMetric = 103;
constexpr uint16_t kRecordDbConnection = 206;
constexpr uint16_t kRecordText = 302;
constexpr uint32_t kRecordActiveServices = 5;
constexpr uint32_t kRecordTransaction = 6;
constexpr uint32_t kRecordProfile = 7;
constexpr uint32_t kRecordCpuTime = 12;
constexpr uint32_t kRecordGcTime = 17;
constexpr uint32_t kRecordGcCount = 18;
constexpr uint32_t kRecordGcGenerationTime = 19;

// These text types have length fields of their own width; WriteTextRecord chooses by them.
constexpr uint8_t kTextKindSql = 2;
constexpr uint8_t kTextKindUserId = 9;

// Rethrows a DecodeError from `body` with `where` in front of its text.
template <typename F>
void Within(std::string_view where, F&& body) {
  try {
    body();
  } catch (const DecodeError& e) {
    // Nested calls build a path from the outside in: a two-byte type element in the fourth profile
    // entry ends up as "entries[3]: type: 2 bytes, expected 1".
    throw DecodeError(fmt::format("{}: {}", where, e.what()));
  }
}

// Callers index the returned bytes without further checks, so the size test has to come first and
// be exact.
std::span<const uint8_t> Exactly(const RawReader& content, size_t n) {
  if (content.Remaining() != n) {
    throw DecodeError(fmt::format("{} bytes, expected {}", content.Remaining(), n));
  }
  return content.Rest();
}

// Needs at least four bytes. Each byte is widened before its shift, since a plain byte would be
// promoted to signed int. 3f 80 00 00 gives 0x3f800000, which kFloat prints as the number 1.
uint32_t BigEndian32(std::span<const uint8_t> b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

void WriteIpv4(const RawReader& content, JsonWriter& json) {
  if (content.AtEnd()) {  // a text that was no address writes no bytes
    json.String(std::string_view());
    return;
  }
  auto b = Exactly(content, 4);
  json.String(fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
}

// Takes the reader by value, so the caller's copy keeps its position; WriteProfileEntry relies on
// this to go through the same content twice.
void WritePackObject(RawReader content, const Layout& layout, JsonWriter& json) {
  PackReader pack(content);
  json.BeginObject();
  WriteLayoutFields(pack, layout, json);
  json.EndObject();
}

// Writes a value only, so the caller must have written the key first. The Pack and list kinds
// dereference field.inner, which therefore must be set for them.
void WriteField(RawReader content, const FieldSpec& field, JsonWriter& json) {
  switch (field.kind) {
    case FieldKind::kByte:
      json.UInt(Exactly(content, 1)[0]);
      return;
    case FieldKind::kInt16:
      json.Int(SignExtend(Exactly(content, 2)));
      return;
    case FieldKind::kInt:
      json.Int(SignExtend(Exactly(content, 4)));
      return;
    case FieldKind::kUInt64:
      // With all eight bytes present the cast merely reinterprets them: eight ff bytes print as
      // 18446744073709551615, not -1.
      json.UInt(static_cast<uint64_t>(SignExtend(Exactly(content, 8))));
      return;
    case FieldKind::kFloat:
      json.Float(std::bit_cast<float>(BigEndian32(Exactly(content, 4))));
      return;
    case FieldKind::kNumber:
      // The element's own size is the width of the number, so one ff byte and four ff bytes both
      // print as -1.
      json.Int(SignExtend(content.Rest()));
      return;
    case FieldKind::kString:
      json.String(content.Rest());
      return;
    case FieldKind::kAbsent:
      // Called for its size check alone: a single byte here is an error, not a value to skip.
      Exactly(content, 0);
      json.Null();
      return;
    case FieldKind::kPack:
      WritePackObject(content, *field.inner, json);
      return;
    // Any count is accepted, and an empty list prints as []. The index is formatted before the
    // lambda calls Next, so an error names the element being read.
    case FieldKind::kList: {
      PackReader list(content);
      json.BeginArray();
      while (list.HasNext()) {
        Within(fmt::format("[{}]", list.Index()),
               [&] { WritePackObject(list.Next(), *field.inner, json); });
      }
      list.Finish();
      json.EndArray();
      return;
    }
    case FieldKind::kNullableIpv4:
    case FieldKind::kNullableString:
    case FieldKind::kNullablePack:
      break;
  }
  // Nullable: an empty element is null; a present one starts with 01.
  if (content.AtEnd()) {
    // For a nullable string, no bytes at all give null, 01 alone gives "" and 01 41 gives "A".
    json.Null();
    return;
  }
  uint8_t marker = content.U8();
  if (marker != 1) throw DecodeError(fmt::format("nullable marker {:#04x}, expected 0x01", marker));
  if (field.kind == FieldKind::kNullableIpv4) {
    WriteIpv4(content, json);
  } else if (field.kind == FieldKind::kNullableString) {
    json.String(content.Rest());
  } else {
    WritePackObject(content, *field.inner, json);
  }
}

// The kind is empty only when the payload was too short to hold one; its key is then left out.
void WriteUnknown(std::optional<uint32_t> kind, std::string_view error,
                  std::span<const uint8_t> payload, JsonWriter& json) {
  json.BeginObject().Key("record").String("unknown");
  if (kind) json.Key("kind").UInt(*kind);
  json.Key("error").String(error).Key("hex").Hex(payload).EndObject();
}

// The SQL texts seen in text records, by hash, so that profile entries can
// show the statement they refer to. Bounded: a long run forgets the oldest
// half at once rather than growing without end.
class SqlTexts {
 public:
  static constexpr size_t kLimit = 100000;
  void Remember(int32_t hash, std::span<const uint8_t> text) {
    // At the limit the whole map is emptied, even if this hash is already in it, so statements
    // seen earlier are no longer found.
    if (texts_.size() >= kLimit) texts_.clear();
    // Copies the bytes, since they belong to the payload being printed. A hash that comes again
    // takes the newer text.
    texts_[hash].assign(reinterpret_cast<const char*>(text.data()), text.size());
  }
  void Clear() { texts_.clear(); }
  // The pointer is good until the next Remember or Clear, so use it at once.
  const std::string* Find(int32_t hash) const {
    auto it = texts_.find(hash);
    return it == texts_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<int32_t, std::string> texts_;
};

// One table for the whole process, made on first use. It has no lock, so records must not be
// printed from several threads at once.
SqlTexts& KnownSqlTexts() {
  static SqlTexts texts;
  return texts;
}

// The position of query_hash in the content of an SQL execution entry.
constexpr size_t kQueryHashElement = 6;

void WriteTextRecord(RawReader& in, JsonWriter& json) {
  uint8_t type = in.U8();
  auto hash = static_cast<int32_t>(in.U32());
  // The length field is 4 bytes for SQL, 1 byte for a user id and 2 bytes for other types. A wrong
  // choice here shifts the text and makes Take or ExpectEnd fail.
  uint64_t length = type == kTextKindSql ? in.U32() : type == kTextKindUserId ? in.U8() : in.U16();
  auto text = in.Take(length);
  in.ExpectEnd("text");
  // Comes after ExpectEnd, so a record with bytes left over leaves nothing in the table.
  if (type == kTextKindSql) KnownSqlTexts().Remember(hash, text);
  json.Key("record").String("text").Key("type").UInt(type).Key("hash").Int(hash);
  json.Key("text").String(text);
}

void WriteRealTimeMetric(RawReader& in, JsonWriter& json) {
  auto now = static_cast<int64_t>(in.U64());
  uint8_t flag = in.U8();
  auto oid = static_cast<int32_t>(in.U32());
  uint16_t count = in.U16();
  json.Key("record").String("realtime_metric").Key("now").Int(now).Key("flag").UInt(flag);
  json.Key("oid").Int(oid).Key("count").UInt(count).Key("metrics").BeginObject();
  for (uint16_t i = 0; i < count; ++i) {
    Within(fmt::format("metric {}", i), [&] {
      uint16_t key = in.U16();
      // JSON keys must be strings, so metric key 7 becomes "7".
      json.Key(std::to_string(key));
      WriteTypedValue(in, json);
    });
  }
  json.EndObject();
  in.ExpectEnd("metrics");
}

// Reads a type code and then a number of fixed width. With code 0x07 and width 3, the bytes 07 ff
// ff ff give -1; another code throws before any of the number is read.
int64_t TypedNumber(RawReader& in, uint8_t code, size_t width, std::string_view what) {
  uint8_t got = in.U8();
  if (got != code) {
    throw DecodeError(fmt::format("{}: type code {:#04x}, expected {:#04x}", what, got, code));
  }
  return SignExtend(in.Take(width));
}

void WriteDbConnection(RawReader& in, JsonWriter& json) {
  int64_t instance_id = TypedNumber(in, 0x03, 4, "instance_id");
  int64_t total = TypedNumber(in, 0x07, 3, "total");
  int64_t active = TypedNumber(in, 0x07, 3, "active");
  in.ExpectEnd("db connection");
  json.Key("record").String("db_connection").Key("instance_id").Int(instance_id);
  json.Key("total").Int(total).Key("active").Int(active);
}

void WriteActiveServices(RawReader& in, JsonWriter& json) {
  PackReader services(in);
  json.Key("record").String("active_services").Key("services").BeginArray();
  while (services.HasNext()) {
    Within(fmt::format("services[{}]", services.Index()),
           [&] { WritePackObject(services.Next(), kActiveServiceLayout, json); });
  }
  services.Finish();
  json.EndArray();
}

// Puts the layout's fields beside "record" in the same object, without a nested object around
// them.
void WriteFlatRecord(RawReader& in, std::string_view name, const Layout& layout, JsonWriter& json) {
  PackReader pack(in);
  json.Key("record").String(name);
  WriteLayoutFields(pack, layout, json);
}

constexpr uint8_t kProfileSqlExecute = 48;

void WriteProfileEntry(RawReader content, JsonWriter& json) {
  PackReader entry(content);
  // Type, position and data are expected; checking the count first gives a clear error before
  // anything is read.
  if (entry.Count() != 3) {
    throw DecodeError(fmt::format("pack of {} elements, expected 3", entry.Count()));
  }
  uint8_t type = 0;
  Within("type", [&] { type = Exactly(entry.Next(), 1)[0]; });
  // The layout is null for a type without a known content; the entry is then still printed, with
  // its data in hex.
  auto [name, layout] = ProfileContentOf(type);
  json.BeginObject().Key("type").UInt(type).Key("name").String(name);
  Within("position", [&] {
    PackReader position(entry.Next());
    // Position keys go straight into the entry's object, next to "type" and "name".
    WriteLayoutFields(position, kProfilePositionLayout, json);
  });
  RawReader data = entry.Next();
  if (layout != nullptr) {
    json.Key("data");
    Within("data", [&] { WritePackObject(data, *layout, json); });
    if (type == kProfileSqlExecute) {
      // The statement itself, when its text record has been seen.
      PackReader fields(data);
      // WritePackObject worked on a copy of data, so this second pass starts at the first element
      // again. Six elements are skipped and the seventh, at index 6, is the hash.
      for (size_t i = 0; i < kQueryHashElement; ++i) fields.Next();
      const auto hash = static_cast<int32_t>(SignExtend(Exactly(fields.Next(), 4)));
      // Only texts printed earlier are found; without one the key "sql" is left out and the entry
      // stays valid.
      if (const std::string* sql = KnownSqlTexts().Find(hash)) json.Key("sql").String(*sql);
    }
  } else {
    json.Key("data_hex").Hex(data.Rest());
  }
  entry.Finish();
  json.EndObject();
}

void WriteProfile(RawReader& in, JsonWriter& json) {
  PackReader pack(in);
  if (pack.Count() != 3) {
    throw DecodeError(fmt::format("pack of {} elements, expected 3", pack.Count()));
  }
  json.Key("record").String("profile");
  json.Key("txid");
  // A FieldSpec made on the spot reuses WriteField's size check and number format without a layout
  // table for two elements.
  Within("txid", [&] { WriteField(pack.Next(), {"txid", FieldKind::kUInt64}, json); });
  json.Key("service_hash");
  Within("service_hash", [&] { WriteField(pack.Next(), {"service_hash", FieldKind::kInt}, json); });
  PackReader entries(pack.Next());
  json.Key("entries").BeginArray();
  while (entries.HasNext()) {
    Within(fmt::format("entries[{}]", entries.Index()),
           [&] { WriteProfileEntry(entries.Next(), json); });
  }
  entries.Finish();
  json.EndArray();
  pack.Finish();
}

void WriteGcGenerationTime(RawReader& in, JsonWriter& json) {
  PackReader generations(in);
  json.Key("record").String("gc_generation_time").Key("generations").BeginObject();
  while (generations.HasNext()) {
    Within(fmt::format("generations[{}]", generations.Index()), [&] {
      PackReader generation(generations.Next());
      if (generation.Count() != 2) {
        throw DecodeError(fmt::format("pack of {} elements, expected 2", generation.Count()));
      }
      auto name = generation.Next().Rest();
      // Name and time have no fixed size here: the name may be any bytes, and the time is as wide
      // as its element.
      int64_t time = SignExtend(generation.Next().Rest());
      generation.Finish();
      json.Key(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
      json.Int(time);
    });
  }
  generations.Finish();
  json.EndObject();
}

}  // namespace

// The count is compared before the first key is written, so the loop takes exactly one element for
// each field. Called again through WriteField for nested Packs.
void WriteLayoutFields(PackReader& pack, const Layout& layout, JsonWriter& json) {
  if (pack.Count() != layout.fields.size()) {
    throw DecodeError(
        fmt::format("pack of {} elements, expected {}", pack.Count(), layout.fields.size()));
  }
  for (const FieldSpec& field : layout.fields) {
    json.Key(field.name);
    Within(field.name, [&] { WriteField(pack.Next(), field, json); });
  }
  pack.Finish();
}

namespace {

// Reads the record kind (`kind_bytes` wide, big-endian) and lets `write_body`
// write the record's keys into an object of its own; it returns false for a
// kind it does not know. Anything that cannot be read is printed as an
// unknown record with the reason and the whole payload in hex.
template <typename WriteBody>
void WriteRecord(std::span<const uint8_t> payload, size_t kind_bytes, WriteBody write_body,
                 JsonWriter& json) {
  RawReader in(payload);
  // A payload shorter than its kind field is reported here, before the read below could throw
  // outside the try block.
  if (in.Remaining() < kind_bytes) {
    WriteUnknown(std::nullopt, "no record kind", payload, json);
    return;
  }
  uint32_t kind = kind_bytes == 2 ? in.U16() : in.U32();
  // The body is built apart from json, because a DecodeError may come after half of the keys are
  // written; that partial text is then dropped.
  JsonWriter record;
  try {
    record.BeginObject();
    // On false, the unknown record goes to json and the begun object in record is abandoned.
    if (!write_body(kind, in, record)) {
      WriteUnknown(kind, "unknown record kind", payload, json);
      return;
    }
    record.EndObject();
  } catch (const DecodeError& e) {
    WriteUnknown(kind, e.what(), payload, json);
    return;
  }
  json.Raw(record.Text());
}

}  // namespace

void WriteTypedRecord(std::span<const uint8_t> payload, JsonWriter& json) {
  WriteRecord(
      payload, 2,
      [](uint32_t kind, RawReader& in, JsonWriter& record) {
        switch (kind) {
          case kRecordText:
            WriteTextRecord(in, record);
            return true;
          case kRecordRealTimeMetric:
            WriteRealTimeMetric(in, record);
            return true;
          case kRecordDbConnection:
            WriteDbConnection(in, record);
            return true;
          default:
            return false;
        }
      },
      json);
}

void ForgetSqlTexts() { KnownSqlTexts().Clear(); }

void WriteRawRecord(std::span<const uint8_t> payload, JsonWriter& json) {
  WriteRecord(
      payload, 4,
      [](uint32_t kind, RawReader& in, JsonWriter& record) {
        switch (kind) {
          case kRecordActiveServices:
            WriteActiveServices(in, record);
            return true;
          case kRecordTransaction:
            WriteFlatRecord(in, "transaction", kTransactionLayout, record);
            return true;
          case kRecordProfile:
            WriteProfile(in, record);
            return true;
          case kRecordCpuTime:
            WriteFlatRecord(in, "cpu_time", kCpuTimeLayout, record);
            return true;
          case kRecordGcTime:
            // This body is not a Pack: all bytes after the kind form one sign-extended number.
            record.Key("record").String("gc_time").Key("time").Int(SignExtend(in.Rest()));
            return true;
          case kRecordGcCount:
            record.Key("record").String("gc_count").Key("count").Int(SignExtend(in.Rest()));
            return true;
          case kRecordGcGenerationTime:
            WriteGcGenerationTime(in, record);
            return true;
          default:
            return false;
        }
      },
      json);
}

}  // namespace halvoren::collector
