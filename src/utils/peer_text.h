// PeerText: text that came from a peer (a slave or the data server) made fit
// for a log line. Control characters and other bytes that a terminal or a log
// reader would act on are escaped, so the text can neither start a line of
// its own nor move the cursor, and it is cut to a bound so one line stays
// small. Well-formed short text comes back unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvoren::utils {

// The most bytes of escaped peer text a log line carries.
inline constexpr size_t kMaxPeerTextBytes = 256;

// Returns `text` with
//   - "\n", "\r", "\t" and NUL written as \n, \r, \t and \0, every other
//     ASCII control character and DEL as \xHH;
//   - bytes that are not well-formed UTF-8 as \xHH;
//   - the C1 controls (U+0080 to U+009F), the line and paragraph separators
//     (U+2028, U+2029) and the bidirectional overrides and isolates
//     (U+202A to U+202E, U+2066 to U+2069) as \uHHHH;
//   - everything else (backslashes included) as it is.
// When the escaped text would exceed `max_bytes`, it is cut before the first
// character that does not fit whole and "...(N bytes)" is appended, N being
// the size of `text`.
std::string PeerText(std::string_view text, size_t max_bytes = kMaxPeerTextBytes);

}  // namespace halvoren::utils
