// JsonWriter: builds one compact JSON text (one output line of the collector)
// with commas placed automatically. Texts from the wire are byte strings:
// valid UTF-8 passes through, every byte that is not part of valid UTF-8 and
// every control character is escaped, so any input gives valid JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::collector {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // REQUIRES: inside an object, and the previous call was not Key.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view bytes);
  JsonWriter& String(std::span<const uint8_t> bytes);
  JsonWriter& Int(int64_t v);
  JsonWriter& UInt(uint64_t v);
  // The shortest decimal that reads back as v; NaN and the infinities, which
  // JSON cannot hold, are written as the strings "NaN", "Infinity", "-Infinity".
  JsonWriter& Float(float v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Lowercase hex digits of the bytes, as a JSON string.
  JsonWriter& Hex(std::span<const uint8_t> bytes);
  // A complete JSON value made by another writer, inserted as it is.
  JsonWriter& Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> has_items_;  // one flag per open container
  bool after_key_ = false;
};

// Appends `bytes` as a quoted JSON string (see the file comment).
void AppendJsonString(std::string& out, std::string_view bytes);

// Lowercase hex digits of the bytes, no separators.
std::string HexOf(std::span<const uint8_t> bytes);

// Parses hex digits (either case; blanks between byte pairs allowed) into
// bytes. Returns false on an odd digit count or a non-hex character.
bool ParseHex(std::string_view text, std::vector<uint8_t>& out);

}  // namespace halvoren::collector
