#include "agent/start_agent.h"

#include <memory>

#include "agent/config.h"
#include "agent/config_file.h"
#include "agent/metrics_textfile.h"
#include "agent/tls_config.h"
#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::agent {

AgentSetup LoadAgentSetup(const std::string& configPath, const std::string& instName,
                          const std::string& agentVersion) {
  std::string error;
  std::optional<ConfigFile> file = ConfigFile::Load(configPath, error);
  if (!file) LogAndThrow("failed to read config file: " + error);
  const utils::IniDocument& document = file->document();
  Config config;
  if (auto map_error = MapConfig(document, config)) {
    LogAndThrow("failed to map config file: " + *map_error);
  }
  AgentSetup setup;
  if (auto map_error = MapTimings(document, setup.timings)) {
    LogAndThrow("failed to map config file: " + *map_error);
  }
  if (auto map_error = MapMetricsTextfile(document, setup.metrics_textfile)) {
    LogAndThrow("failed to map config file: " + *map_error);
  }
  if (auto map_error = MapSpool(document, setup.spool)) {
    LogAndThrow("failed to map config file: " + *map_error);
  }
  std::shared_ptr<const protocol::TlsClient> tls;
  if (auto map_error = MapTls(document, config.ServerAddress, tls)) {
    LogAndThrow("failed to map config file: " + *map_error);
  }
  utils::Logf(
      "Agent Config\n----------------------\nData server host: {}\nData server port: {}\n"
      "Domain id: {}\nInstance id: {}",
      config.ServerAddress, config.ServerPort, config.DomainId, config.InstanceId);
  if (tls) utils::Logf("data server link: TLS, server name {}", tls->server_name);

  setup.instanceId = config.InstanceId;
  setup.context = MasterContext{
      .cfg = std::make_shared<ConfigFile>(std::move(*file)),
      .configPath = configPath,
      .dataServerHost = config.ServerAddress,
      .dataServerPort = config.ServerPort,
      .sid = config.DomainId,
      .instId = config.InstanceId,
      .instName = instName,
      .agentVersion = agentVersion,
      .tls = std::move(tls),
  };
  return setup;
}

}  // namespace halvoren::agent
