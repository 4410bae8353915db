// EntryHeader: the six numbers at the head of every profile entry, and
// ContentPack, the opening that every content's Pack shares: the first
// two, three or four of the entry's times, in the order StartTime,
// StartCPU, ElapsedTime, ElapsedCPU (and, for the contents that call out,
// the far end after them: RemoteCallContentPack).
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/layer.h"
#include "protocol/types/out_remote_call.h"

namespace halvoren::profile {

struct EntryHeader {
  int64_t Index = 0;
  int64_t ParentIndex = 0;
  int64_t StartTime = 0;
  int64_t StartCPU = 0;
  int64_t ElapsedTime = 0;
  int64_t ElapsedCPU = 0;
};

// How many of the entry's times open a content's Pack.
enum class Opening : int {
  kStart = 2,            // StartTime, StartCPU
  kStartElapsed = 3,     // and ElapsedTime
  kStartElapsedCpu = 4,  // and ElapsedCPU
};

// The layout of a content's Pack: a Pack of the `opening` times as Numbers
// followed by the `more` elements that `body` writes.
template <typename Sink, typename Body>
void ContentPack(Sink& s, const EntryHeader& entry, Opening opening, int more, Body&& body) {
  const int times = static_cast<int>(opening);
  s.Pack(static_cast<uint64_t>(times) + static_cast<uint64_t>(more), [&] {
    s.Number(entry.StartTime);
    s.Number(entry.StartCPU);
    if (times >= 3) s.Number(entry.ElapsedTime);
    if (times >= 4) s.Number(entry.ElapsedCPU);
    body();
  });
}

// The layout of the Pack of a content that calls out (an SQL execution, an
// external call): the four times, a Nullable of NewOutRemoteCall(call_type,
// host, port), then the `more` elements that `body` writes.
template <typename Sink, typename Body>
void RemoteCallContentPack(Sink& s, const EntryHeader& entry, records::OutRemoteCallType call_type,
                           std::string_view host, int64_t port, int more, Body&& body) {
  ContentPack(s, entry, Opening::kStartElapsedCpu, 1 + more, [&] {
    s.Nullable([&] { records::OutRemoteCallLayout(s, call_type, host, port); });
    body();
  });
}

}  // namespace halvoren::profile
