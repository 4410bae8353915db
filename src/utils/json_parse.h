// Parsing of one slave parameter with a reused simdjson DOM parser.
//
// The whole text is validated before anything is read from it: a text that is
// not valid JSON yields nothing. Valid JSON that simdjson alone refuses
// (integers beyond 64 bits, numbers beyond double range, lone UTF-16
// surrogate escapes) is rewritten first (see json_repair.h), so that such a
// value costs only its own field, never the whole parameter.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string_view>

namespace halvoren::utils {

// The bytes of one JSON text, and whether the buffer holding them may be read
// past their end (which lets simdjson parse them in place, without a copy).
class JsonText {
 public:
  // REQUIRES: at least simdjson::SIMDJSON_PADDING readable bytes follow
  // `bytes` in the same buffer, and they stay there while it is parsed.
  static JsonText Padded(std::string_view bytes) { return JsonText(bytes, true); }
  // Any bytes; the parser copies them into a padded buffer of its own.
  static JsonText Unpadded(std::string_view bytes) { return JsonText(bytes, false); }

  std::string_view bytes() const { return bytes_; }
  bool padded() const { return padded_; }

 private:
  JsonText(std::string_view bytes, bool padded) : bytes_(bytes), padded_(padded) {}

  std::string_view bytes_;
  bool padded_;
};

// Parses `text` with `parser` and returns the document's root, or nullopt when
// the text is not one valid JSON value (an empty text included).
// The root and everything reached from it belong to `parser`: they stay valid
// until `parser` parses again or is destroyed (not tied to `text`'s buffer).
std::optional<simdjson::dom::element> ParseJson(simdjson::dom::parser& parser, JsonText text);

}  // namespace halvoren::utils
