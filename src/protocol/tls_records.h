// The TLS records of the data server link, made by the link's writer itself.
// After the handshake the TLS engine writes its records into a memory buffer
// that only SealTlsRecords empties, so encrypting and writing are two steps:
// the writer encrypts a whole wake-up's bytes at once and writes the records
// to the socket as it takes them, and a socket that refuses part of them
// loses nothing (the records are the writer's own). Records that the engine
// makes while reading (an alert) wait in that buffer and leave, in order,
// before those of the next write.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <span>
#include <system_error>

#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"

namespace halvoren::protocol {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

// Points the engine's output at a memory buffer of its own. Call once, after
// the handshake (whose records Asio has written); from then on nothing may
// write through `stream`'s own write operations.
// Fails when handshake records are still waiting.
std::error_code TakeTlsRecords(TlsStream& stream);

// Encrypts all of `plain` and appends to `out` every record the engine has
// made since the last call: those of `plain`, after any the reader's engine
// calls made. On failure (the session is broken) `out` is left as it was.
// REQUIRES: TakeTlsRecords succeeded on `stream`.
std::error_code SealTlsRecords(TlsStream& stream, std::span<const uint8_t> plain,
                               wire::ByteBuffer& out);

}  // namespace halvoren::protocol
