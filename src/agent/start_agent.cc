/*
 * Turns the configuration file into the setup the process starts from. The file is loaded first,
 * then its sections are mapped one after another, and the first failure is logged and thrown, so a
 * setup is returned only when every section mapped. The parsed file itself ends up in the context,
 * shared with whoever holds that.
 */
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
  utils::Result<ConfigFile> file = ConfigFile::Load(configPath);
  if (!file) LogAndThrow("failed to read config file: " + file.error());
  // A reference into `file`, so every mapping has to be done before the file is moved into the
  // context below.
  const utils::IniDocument& document = file->document();
  // A setting that cannot work stops the start: its line is logged and
  // thrown, and the caller ends the process.
  const auto mapped = [](auto result) {
    if (!result) LogAndThrow("failed to map config file: " + result.error());
    return std::move(*result);
  };
  const Config config = mapped(MapConfig(document));
  AgentSetup setup;
  setup.timings = mapped(MapTimings(document));
  setup.metrics_textfile = mapped(MapMetricsTextfile(document));
  setup.spool = mapped(MapSpool(document));
  // Needs the mapped server address, which stands in for a server name the section does not give.
  // The result is null when TLS is off.
  std::shared_ptr<const protocol::TlsClient> tls = mapped(MapTls(document, config.ServerAddress));
  utils::Logf(
      "Agent Config\n----------------------\nData server host: {}\nData server port: {}\n"
      "Domain id: {}\nInstance id: {}",
      config.ServerAddress, config.ServerPort, config.DomainId, config.InstanceId);
  // Has to come before `tls` is moved into the context, which leaves this pointer null.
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
