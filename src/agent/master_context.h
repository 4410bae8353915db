// MasterContext: what a (re)connection to the data server needs. Built once
// at start-up and copied into every connection attempt; the configuration
// document is shared so an assigned instance id can be written back to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/config_file.h"
#include "agent/layer.h"
#include "protocol/tls_client.h"

namespace halvoren::agent {

struct MasterContext {
  // The configuration file, kept so an assigned instance id can be written
  // back; null where no file was read (tests).
  std::shared_ptr<ConfigFile> cfg;
  std::string configPath;
  std::string dataServerHost;
  int64_t dataServerPort = 0;
  int16_t sid = 0;
  int16_t instId = 0;
  std::string instName;
  std::string agentVersion;
  // Set when the link to the data server speaks TLS (section TLS).
  std::shared_ptr<const protocol::TlsClient> tls;
};

}  // namespace halvoren::agent
