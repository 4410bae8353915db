#include "protocol/tls_records.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/ssl/error.hpp>
#include <cstddef>

namespace halvoren::protocol {
namespace {

// The record buffer keeps its memory up to this size; a larger one (after a
// burst or a stall) is replaced by an empty one once emptied.
constexpr size_t kKeptRecordBuffer = size_t{256} * 1024;

// The error of a failed engine call: OpenSSL's reason when it left one.
std::error_code EngineError(SSL* ssl, int result) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) return {static_cast<int>(e), asio::error::get_ssl_category()};
  if (SSL_get_error(ssl, result) == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  return asio::ssl::error::unspecified_system_error;
}

std::error_code NoMemory() { return std::make_error_code(std::errc::not_enough_memory); }

}  // namespace

std::error_code TakeTlsRecords(TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  BIO* handshake_output = SSL_get_wbio(ssl);
  if (handshake_output != nullptr && BIO_wpending(handshake_output) != 0) {
    return asio::ssl::error::unspecified_system_error;
  }
  BIO* records = BIO_new(BIO_s_mem());
  if (records == nullptr) return NoMemory();
  // The SSL object owns the new buffer and lets go of its share of the old
  // one, through which Asio's reads still go.
  SSL_set0_wbio(ssl, records);
  return {};
}

std::error_code SealTlsRecords(TlsStream& stream, std::span<const uint8_t> plain,
                               wire::ByteBuffer& out) {
  SSL* ssl = stream.native_handle();
  ERR_clear_error();
  while (!plain.empty()) {
    // Into memory: the engine takes everything, a record at a time.
    size_t taken = 0;
    const int result = SSL_write_ex(ssl, plain.data(), plain.size(), &taken);
    if (result != 1) {
      // What was sealed of `plain` is lost with the session; the buffer
      // is emptied so that no part of it is ever written.
      (void)BIO_reset(SSL_get_wbio(ssl));
      return EngineError(ssl, result);
    }
    plain = plain.subspan(taken);
  }
  BIO* records = SSL_get_wbio(ssl);
  const size_t pending = BIO_ctrl_pending(records);
  if (pending == 0) return {};
  wire::ByteStorage& bytes = out.MutableBytes();
  const size_t at = bytes.size();
  bytes.resize(at + pending);
  size_t read = 0;
  if (BIO_read_ex(records, bytes.data() + at, pending, &read) != 1 || read != pending) {
    bytes.resize(at);
    return EngineError(ssl, 0);
  }
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(records, &memory);
  if (memory != nullptr && memory->max > kKeptRecordBuffer) {
    if (BIO* fresh = BIO_new(BIO_s_mem())) SSL_set0_wbio(ssl, fresh);
  }
  return {};
}

}  // namespace halvoren::protocol
