// MasterContext: what a (re)connection to the data server needs. Built once
// at start-up and copied into every connection attempt; the configuration
// document is shared so an assigned instance id can be written back to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/layer.h"
#include "utils/ini_document.h"

namespace halvoren::agent {

struct MasterContext {
  std::shared_ptr<utils::IniDocument> cfg;
  std::string configPath;
  std::string dataServerHost;
  int64_t dataServerPort = 0;
  int16_t sid = 0;
  int16_t instId = 0;
  std::string instName;
  std::string agentVersion;
};

}  // namespace halvoren::agent
