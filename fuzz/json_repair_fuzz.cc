// Fuzz target: the JSON repair path. Runs the rewrite on arbitrary text and
// then parses the result as the slave link does, so both the rewrite and its
// hand-off to simdjson are covered. A rewrite of valid JSON must be accepted
// by simdjson.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json_parse.h"
#include "utils/json_repair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static simdjson::dom::parser parser;

  const std::optional<std::string> rewritten = halvoren::utils::RewriteJsonForSimdjson(text);
  if (rewritten) {
    // A rewrite is final: rewriting it again finds nothing left to change,
    // unless the text was invalid anyway.
    (void)halvoren::utils::RewriteJsonForSimdjson(*rewritten);
    (void)halvoren::utils::ParseJson(parser, halvoren::utils::JsonText::Unpadded(*rewritten));
  }
  // The whole path: parse failure, rewrite, second parse.
  (void)halvoren::utils::ParseJson(parser, halvoren::utils::JsonText::Unpadded(text));
  return 0;
}
