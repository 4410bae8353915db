// The bounds on what one slave, and all slaves together, can make the
// gateway hold or do. Each is chosen so that well-formed input never meets
// it: what lies beyond could not be sent to the data server anyway (a
// request carries at most 8192 bytes), or no real worker sends it. The
// README's limits table lists each with what happens beyond it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/layer.h"
#include "protocol/frame.h"
#include "protocol/types/active_services.h"
#include "protocol/types/text_storage.h"

namespace halvoren::agent {

// A parameter longer than this is refused: the slave's connection is closed
// rather than letting a length field decide how much memory the gateway
// takes. Real profiles are far smaller.
inline constexpr uint32_t kMaxParamLength = 64u << 20;

// The handshake's parameter is {"version":N,"pid":N}: a few dozen bytes.
inline constexpr uint32_t kMaxHandshakeParamLength = 4096;

// Parameter bytes held at once by all slaves together (bodies being read and
// decoded, and the small buffers busy slaves keep). A slave whose parameter
// does not fit waits, unread, until others have given theirs back.
inline constexpr size_t kParamBudgetBytes = size_t{96} << 20;
// Parameters over kSmallParamBytes share at most this much of the budget (one
// parameter of kMaxParamLength fits), so that slow large bodies never hold up
// the small commands of other slaves.
inline constexpr size_t kLargeParamShareBytes = size_t{72} << 20;
inline constexpr size_t kSmallParamBytes = size_t{64} << 10;
// What the connections of one process (by their peer credentials) may hold
// together of parameters up to kSmallParamBytes; besides, one process holds
// one larger parameter at a time. A worker has one connection and one
// parameter in flight; a process that opens hundreds of connections to hold
// memory gets no more than this, and the other processes keep at least
// kParamBudgetBytes - kLargeParamShareBytes - kProcessParamShareBytes for
// their ordinary parameters (a typical transaction is about 9 KB) and their
// handshakes.
inline constexpr size_t kProcessParamShareBytes = size_t{8} << 20;
// Of kParamBudgetBytes, the reserve of one parameter whose body is here whole
// when it does not fit the rest (see ParamBudget): the size of the small
// parameters, padding included, so every ordinary command and every
// handshake fits it.
inline constexpr size_t kParamReserveBytes = kSmallParamBytes;

// Garbage-collection generations taken from one "record_metric"; further
// elements are ignored. CPython has three.
inline constexpr size_t kMaxGCGenerations = 16;

// Running transactions kept per slave: the most that one ActiveServices
// record can carry within one request, even with every field at its
// smallest. A longer list could never be reported.
inline constexpr size_t kMaxActiveServices =
    (protocol::kMaxRequestEnvelopeSize - protocol::kRequestEnvelopeHeaderSize -
     records::kActiveServicesHeaderSize) /
    records::kMinActiveServiceSize;

// A client address longer than this is no dotted IPv4 text; it is kept in
// the form it is sent in (see ClientAddressAsSent).
inline constexpr size_t kMaxClientAddressLength = 64;

// Commands waiting to be written to one slave that does not read its socket.
// Further ones are dropped and counted.
inline constexpr size_t kMaxOutboxMessages = 64;

// The data server's "active_detail" questions a slave has not answered yet,
// remembered per slave; the oldest is forgotten when one more is asked.
inline constexpr size_t kMaxPendingDetails = 64;

// Each text of a slave's "active_detail" answer is cut to this many bytes.
inline constexpr size_t kMaxDetailTextLength = 16384;

// Bytes of texts (and their bookkeeping) the text storage keeps; the oldest
// texts are forgotten beyond it. Forgetting only means a text's record is
// made again the next time: every record is sent whole each time.
inline constexpr size_t kMaxTextStorageBytes = size_t{16} << 20;

// The text storage's limits: texts whose record fits one request, at most
// kMaxTextStorageBytes of them.
inline records::TextStorageLimits SlaveTextStorageLimits() {
  return {
      .max_record_size = protocol::kMaxRequestEnvelopeSize - protocol::kRequestEnvelopeHeaderSize,
      .max_bytes = kMaxTextStorageBytes};
}

}  // namespace halvoren::agent
