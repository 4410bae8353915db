// The socket content's text and value form.
#include "protocol/types/profile/socket.h"

#include <charconv>

namespace halvoren::profile {

namespace {

// The decimal text of `v` ("-" included) in `digits`.
std::string_view Decimal(int64_t v, char (&digits)[20]) {
  return {digits,
          static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), v).ptr - digits)};
}

}  // namespace

Socket::TextPieces::TextPieces(const Socket& socket)
    : pieces_{"Socket[addr=",
              socket.Host,
              ",port=",
              Decimal(socket.HostPort, host_port_),
              ",localport=",
              Decimal(socket.LocalPort, local_port_),
              "]"} {}

std::string Socket::Text() const {
  const TextPieces pieces(*this);
  std::string text;
  for (std::string_view piece : pieces.Pieces()) text.append(piece);
  return text;
}

}  // namespace halvoren::profile
