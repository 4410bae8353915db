// Config: the gateway's settings, read from the "HALVOREN" section of its INI
// file, and the one key the gateway writes back (the instance id that the
// data server assigns, used at the next start).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/layer.h"
#include "utils/ini_document.h"
#include "utils/result.h"

namespace halvoren::agent {

inline constexpr std::string_view kConfigSection = "HALVOREN";
inline constexpr std::string_view kServerAddressKey = "server_address";
inline constexpr std::string_view kServerPortKey = "server_port";
inline constexpr std::string_view kDomainIdKey = "domain_id";
inline constexpr std::string_view kInstanceIdKey = "inst_id";

struct Config {
  std::string ServerAddress;  // host name or address of the data server
  int64_t ServerPort = 0;     // TCP port of the data server
  int16_t DomainId = 0;       // becomes the session's sid
  int16_t InstanceId = 0;     // this gateway's instance id

  bool operator==(const Config&) const = default;
};

// Maps the "HALVOREN" section of `document` onto a Config. A missing
// section, a missing key or a key with an empty value leaves its field at
// zero/empty. An integer key takes an optional sign and decimal digits only,
// within its field's range. The error names the key and the value (for
// example `key "server_port": value "abc" is not an integer`).
utils::Result<Config> MapConfig(const utils::IniDocument& document);

// Sets "inst_id" of the "HALVOREN" section (created if absent) to `instance_id`
// in decimal. The caller saves the document.
void SetInstanceId(utils::IniDocument& document, int16_t instance_id);

// Whether "inst_id" of the "HALVOREN" section already reads as
// `instance_id` (in any spelling that maps to it, "+7" or "007" for 7).
bool HoldsInstanceId(const utils::IniDocument& document, int16_t instance_id);

}  // namespace halvoren::agent
