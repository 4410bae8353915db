// The optional "TLS" section of the configuration: whether the data server
// link is encrypted and how. Off by default: the link is plain TCP.
//   enabled      true / false (also yes/no, on/off, 1/0); default false
//   ca_file      PEM file of the CAs to trust; default: the system's store
//   server_name  the name the server's certificate must carry (also SNI);
//                default: server_address
//   cert_file    a client certificate (PEM) for servers that require one
//   key_file     its private key (PEM, unencrypted, mode 0600 or stricter)
//   min_version  1.2 (default) or 1.3
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/layer.h"
#include "protocol/tls_client.h"
#include "utils/ini_document.h"
#include "utils/result.h"

namespace halvoren::agent {

inline constexpr std::string_view kTlsSection = "TLS";

// Maps section "TLS" of `document`: the TLS client when TLS is enabled, null
// when it is not. Fails with the text of a setting that cannot work (see
// NewTlsClient). `server_address` is the data server's address, the default
// server name.
utils::Result<std::shared_ptr<const protocol::TlsClient>> MapTls(const utils::IniDocument& document,
                                                                 const std::string& server_address);

}  // namespace halvoren::agent
