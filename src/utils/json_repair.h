// Rewrites the few kinds of valid JSON that simdjson refuses as a whole, so
// that the rest of a slave's parameter can still be read:
//   - an integer beyond the 64-bit range gets ".0" appended: it is then read
//     as a double (any number field of floating type still takes it; integer
//     fields do not, as for any out-of-range number);
//   - a number beyond the double range becomes null (it fits no field);
//   - a lone UTF-16 surrogate escape ("\ud800" without its pair) becomes
//     "\ufffd", the replacement character.
// Only the parse-failure path calls this; well-formed input never pays for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvoren::utils {

// Returns the rewritten text, or nullopt when nothing needed rewriting or a
// number is malformed (the text is then invalid whatever is rewritten).
std::optional<std::string> RewriteJsonForSimdjson(std::string_view text);

}  // namespace halvoren::utils
