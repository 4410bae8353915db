/*
 * Builds a shared OpenSSL client context from the settings and ties a connection's stream to the
 * expected server name. NewTlsClient settles the version, then loads the trusted certificates and
 * the client certificate, and stops at the first failure with its reason. PrepareTlsStream has to
 * run before the handshake, which sends the SNI and checks the name; HandshakeFailureReason reads
 * the verification result from the same stream afterwards. OpenSSL reports through an error queue
 * per thread, so failure paths empty it to keep old entries out of later reports.
 */
#include "protocol/tls_client.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace halvoren::protocol {
namespace {

// The reason of the latest OpenSSL error on this thread's queue, which is
// emptied; "unknown error" when there is none.
std::string TakeOpenSslError() {
  // ERR_get_error removes and returns the oldest entry, and 0 once the queue is empty, so the last
  // one read is the latest.
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

// Whether `path` can be opened for reading; if not, the system's reason.
utils::Status Readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return utils::Fail(std::strerror(errno));
  std::fclose(f);
  return utils::Ok;
}

// With key ca_file, path ca.pem and reason "cannot be read", this gives: key "ca_file" in [TLS]:
// "ca.pem" cannot be read.
std::string KeyError(std::string_view key, const std::string& path, std::string_view reason) {
  return fmt::format("key \"{}\" in [TLS]: \"{}\" {}", key, path, reason);
}

// Refuses a passphrase prompt: the gateway runs unattended, so an encrypted
// key fails to load instead of waiting on a terminal.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

// A ca_file takes the place of the system's trust store; the two are not combined. The file is
// opened once beforehand so that a missing or forbidden one is reported with the system's reason,
// which leaves an OpenSSL failure to mean that its content is unusable.
utils::Status LoadTrust(SSL_CTX* ctx, const std::string& ca_file) {
  if (ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return utils::Fail(
          fmt::format("the system trust store cannot be loaded: {}", TakeOpenSslError()));
    }
    return utils::Ok;
  }
  if (const utils::Status readable = Readable(ca_file); !readable) {
    return utils::Fail(KeyError("ca_file", ca_file, "cannot be read: " + readable.error()));
  }
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    return utils::Fail(
        KeyError("ca_file", ca_file, "holds no usable certificate: " + TakeOpenSslError()));
  }
  return utils::Ok;
}

// Neither file set is a valid setup without a client certificate. Otherwise the file checks come
// first, then the certificate, then the key: OpenSSL compares a key with the certificate already
// loaded, so swapping the two loads would change where a mismatch shows up.
utils::Status LoadClientCertificate(SSL_CTX* ctx, const TlsSettings& s) {
  if (s.cert_file.empty() && s.key_file.empty()) return utils::Ok;
  if (s.cert_file.empty() || s.key_file.empty()) {
    return utils::Fail(
        "keys \"cert_file\" and \"key_file\" in [TLS] go together: set both or neither");
  }
  if (const utils::Status readable = Readable(s.cert_file); !readable) {
    return utils::Fail(KeyError("cert_file", s.cert_file, "cannot be read: " + readable.error()));
  }
  if (const utils::Status readable = Readable(s.key_file); !readable) {
    return utils::Fail(KeyError("key_file", s.key_file, "cannot be read: " + readable.error()));
  }
  struct stat st {};
  if (::stat(s.key_file.c_str(), &st) != 0) {
    return utils::Fail(
        KeyError("key_file", s.key_file, std::string("cannot be read: ") + std::strerror(errno)));
  }
  // Any permission bit for group or others refuses the key: mode 0640 leaves 0040 after the mask
  // and fails, while 0600 leaves 0 and passes.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return utils::Fail(
        KeyError("key_file", s.key_file,
                 fmt::format("is open to group or others (mode {:04o}): a private key must be "
                             "readable by its owner only (chmod 600)",
                             st.st_mode & 07777)));
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, s.cert_file.c_str()) != 1) {
    return utils::Fail(
        KeyError("cert_file", s.cert_file, "holds no usable certificate: " + TakeOpenSslError()));
  }
  // Shared by the key load and the check after it, as either can be the one to find that the pair
  // does not match.
  const auto mismatch = [&] {
    return utils::Fail(
        KeyError("key_file", s.key_file,
                 fmt::format("does not match the certificate of \"{}\"", s.cert_file)));
  };
  if (SSL_CTX_use_PrivateKey_file(ctx, s.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The peek leaves the error in the queue, so that TakeOpenSslError below can still report it
    // when the reason is not a mismatch.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return mismatch();
    }
    return utils::Fail(
        KeyError("key_file", s.key_file,
                 "holds no usable private key (unencrypted PEM): " + TakeOpenSslError()));
  }
  // OpenSSL keeps one slot per key type, so a key of another type than the certificate's loads
  // without being compared; this check then finds no certificate beside it.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return mismatch();
  }
  return utils::Ok;
}

}  // namespace

utils::Result<std::shared_ptr<const TlsClient>> NewTlsClient(const TlsSettings& settings) {
  int min_version = 0;
  // The version is matched as exact text, so an empty value or "1.20" is refused before a context
  // is made.
  if (settings.min_version == "1.2") {
    min_version = TLS1_2_VERSION;
  } else if (settings.min_version == "1.3") {
    min_version = TLS1_3_VERSION;
  } else {
    return utils::Fail(fmt::format("key \"min_version\" in [TLS]: value \"{}\" is not 1.2 or 1.3",
                                   settings.min_version));
  }
  // Filled through a mutable pointer and handed out as const only once every step has succeeded;
  // an early return drops the client and its context.
  auto client = std::make_shared<TlsClient>();
  client->context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  client->server_name = settings.server_name;
  SSL_CTX* ctx = client->context->native_handle();
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1) {
    return utils::Fail("TLS " + settings.min_version + " is not supported: " + TakeOpenSslError());
  }
  // The reader reads without waiting, which must never make the TLS engine
  // write: a renegotiation would.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // The chain and the name are always checked; nothing turns this off.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (utils::Status loaded = LoadTrust(ctx, settings.ca_file); !loaded) {
    return utils::Fail(std::move(loaded.error()));
  }
  if (utils::Status loaded = LoadClientCertificate(ctx, settings); !loaded) {
    return utils::Fail(std::move(loaded.error()));
  }
  return std::shared_ptr<const TlsClient>(std::move(client));
}

std::error_code PrepareTlsStream(const TlsClient& client, TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  const std::string& name = client.server_name;
  std::error_code not_address;
  (void)asio::ip::make_address(name, not_address);
  bool ok = true;
  // A name that does not parse as an IPv4 or IPv6 address is taken for a host name, which needs
  // both calls: the first sends the SNI, the second sets the name the certificate must carry.
  if (not_address) {
    ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  } else {
    // An address is checked against the certificate's IP entries; SNI carries
    // host names only.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  }
  if (ok) return {};
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  return {static_cast<int>(e), asio::error::get_ssl_category()};
}

std::string HandshakeFailureReason(TlsStream& stream, const std::error_code& ec) {
  std::string reason;
  // Only codes of the SSL category are OpenSSL's own and can be looked up there; a socket error,
  // or a code without a text, falls back to the message of `ec`.
  const char* ssl_reason = ec.category() == asio::error::get_ssl_category()
                               ? ERR_reason_error_string(static_cast<unsigned long>(ec.value()))
                               : nullptr;
  reason = ssl_reason != nullptr ? ssl_reason : ec.message();
  const long verify = SSL_get_verify_result(stream.native_handle());
  // The result stays X509_V_OK when the handshake failed for a reason other than the certificate,
  // and then no parentheses are added.
  if (verify != X509_V_OK) {
    reason += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  }
  ERR_clear_error();
  return reason;
}

}  // namespace halvoren::protocol
