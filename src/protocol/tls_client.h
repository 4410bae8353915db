// TlsClient: what a data server connection needs to speak TLS: the client
// context (trust store, client certificate, least version, verification
// always on) and the name the server's certificate must carry. Built once
// at start-up by NewTlsClient, which refuses every setting that cannot work,
// so a broken configuration stops the start instead of failing each attempt.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <system_error>

#include "protocol/layer.h"
#include "protocol/link_stream.h"
#include "utils/result.h"

namespace halvoren::protocol {

struct TlsSettings {
  // PEM file of the certificates to trust; empty: the system's trust store.
  std::string ca_file;
  // A client certificate (PEM, its chain may follow) and its key; both or
  // neither.
  std::string cert_file;
  std::string key_file;
  // "1.2" or "1.3": the least TLS version accepted.
  std::string min_version = "1.2";
  // The name (host name or IP address) the server's certificate must carry,
  // also sent as SNI when it is a host name.
  std::string server_name;
};

struct TlsClient {
  std::shared_ptr<asio::ssl::context> context;
  std::string server_name;
};

// Builds the client from `settings`. On a setting that cannot work fails
// with a line that names the key and the reason (an unreadable file, a key
// that does not match its certificate, a key file that group or others may
// read, an unknown version). Never puts key material in the error.
utils::Result<std::shared_ptr<const TlsClient>> NewTlsClient(const TlsSettings& settings);

// Makes `stream` check the server's certificate for `client.server_name` and
// send it as SNI. Returns the OpenSSL failure, if any.
std::error_code PrepareTlsStream(const TlsClient& client, TlsStream& stream);

// Why a handshake on `stream` failed with `ec`: the error's text and, when
// the certificate was refused, the verification's reason in parentheses
// ("certificate verify failed (unable to get local issuer certificate)").
std::string HandshakeFailureReason(TlsStream& stream, const std::error_code& ec);

}  // namespace halvoren::protocol
