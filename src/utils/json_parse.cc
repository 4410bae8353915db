// Parsing of one slave parameter; see json_parse.h.
#include "utils/json_parse.h"

#include <string>

#include "utils/json_repair.h"

namespace halvoren::utils {

std::optional<simdjson::dom::element> ParseJson(simdjson::dom::parser& parser, JsonText text) {
  const std::string_view bytes = text.bytes();
  simdjson::dom::element root;
  const simdjson::error_code error =
      parser.parse(bytes.data(), bytes.size(), /*realloc_if_needed=*/!text.padded()).get(root);
  if (error == simdjson::SUCCESS) return root;
  // Only these two errors can come from valid JSON that simdjson does not
  // represent; anything else is malformed input.
  if (error != simdjson::NUMBER_ERROR && error != simdjson::STRING_ERROR) return std::nullopt;
  const std::optional<std::string> rewritten = RewriteJsonForSimdjson(bytes);
  if (!rewritten) return std::nullopt;
  if (parser.parse(*rewritten).get(root) != simdjson::SUCCESS) return std::nullopt;
  return root;
}

}  // namespace halvoren::utils
