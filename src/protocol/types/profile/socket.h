// Socket: the content of an entry that records a socket opened by the
// application (DataSocket). It travels as the text
// "Socket[addr=<Host>,port=<HostPort>,localport=<LocalPort>]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/layer.h"
#include "protocol/types/profile/data_type_id.h"
#include "protocol/types/profile/entry_header.h"

namespace halvoren::profile {

struct Socket {
  std::string_view Host;  // not owned: see Data
  int64_t HostPort = 0;
  int64_t LocalPort = 0;

  // The pieces of the socket's text, the ports' digits held inside.
  class TextPieces {
   public:
    explicit TextPieces(const Socket& socket);
    TextPieces(const TextPieces&) = delete;
    TextPieces& operator=(const TextPieces&) = delete;
    const std::string_view (&Pieces() const)[7] { return pieces_; }

   private:
    // Declared before pieces_, so filled before the views onto them.
    char host_port_[20]{};
    char local_port_[20]{};
    std::string_view pieces_[7];
  };

  DataTypeId Type() const { return DataSocket; }
  // The content's Pack: Numbers StartTime, StartCPU; the Number 7 (not the
  // elapsed time); String Text(), written from its pieces.
  template <typename Sink>
  void Layout(Sink& s, const EntryHeader& entry) const {
    ContentPack(s, entry, Opening::kStart, 2, [&] {
      s.Number(7);
      const TextPieces text(*this);
      s.StringJoined(text.Pieces());
    });
  }
  // "Socket[addr=%s,port=%d,localport=%d]" of Host, HostPort and LocalPort.
  std::string Text() const;
};

}  // namespace halvoren::profile
