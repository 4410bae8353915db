/*
 * Turns the TLS section into a client for the data server link, or into a null pointer when TLS is
 * off. The values are gathered as text and handed to NewTlsClient, whose result, failure included,
 * is returned as it is.
 */
#include "agent/tls_config.h"

#include <fmt/format.h>

#include <optional>

namespace halvoren::agent {
namespace {

// The address as a certificate names it: a bracketed IPv6 address without
// its brackets.
std::string NameOfAddress(const std::string& address) {
  // "[::1]" becomes "::1". The size test comes first because front() and back() must not be called
  // on an empty string.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return address.substr(1, address.size() - 2);
  }
  return address.empty() ? "localhost" : address;
}

}  // namespace

utils::Result<std::shared_ptr<const protocol::TlsClient>> MapTls(
    const utils::IniDocument& document, const std::string& server_address) {
  const auto get = [&](std::string_view key) {
    return document.Get(kTlsSection, key).value_or("");
  };
  const std::string enabled_text = get("enabled");
  const std::optional<bool> enabled = utils::ParseIniSwitch(enabled_text);
  if (!enabled) {
    return utils::Fail(
        fmt::format("key \"enabled\" in [TLS]: value \"{}\" is not true or false", enabled_text));
  }
  // A null client is a success, not an error; the section's other keys are not read then.
  if (!*enabled) return std::shared_ptr<const protocol::TlsClient>();
  protocol::TlsSettings settings;
  settings.ca_file = get("ca_file");
  settings.cert_file = get("cert_file");
  settings.key_file = get("key_file");
  // Assigned only when given, so that the default in TlsSettings stays otherwise.
  if (std::string version = get("min_version"); !version.empty()) settings.min_version = version;
  settings.server_name = get("server_name");
  if (settings.server_name.empty()) settings.server_name = NameOfAddress(server_address);
  return protocol::NewTlsClient(settings);
}

}  // namespace halvoren::agent
