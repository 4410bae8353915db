#include "agent/start_agent.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <asio/this_coro.hpp>
#include <memory>

#include "agent/config.h"
#include "agent/master.h"
#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::agent {

namespace {

// Logs the gateway's counters as one line at every SIGUSR1, for as long as
// the process lives.
asio::awaitable<void> LogCountersOnSignal(Master& master) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGUSR1);
  for (;;) {
    auto [ec, signal] = co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)signal;
    if (ec) co_return;
    utils::Log(master.CountersLine());
  }
}

}  // namespace

asio::awaitable<void> StartAgent(std::string configPath, std::string instName,
                                 std::string agentVersion, std::string domainFilePath,
                                 bool debugMode) {
  std::string error;
  std::optional<utils::IniDocument> document = utils::IniDocument::Load(configPath, error);
  if (!document) LogAndThrow("failed to read config file: " + error);
  Config config;
  if (auto map_error = MapConfig(*document, config)) {
    LogAndThrow("failed to map config file: " + *map_error);
  }
  Timings timings;
  if (auto map_error = MapTimings(*document, timings)) {
    LogAndThrow("failed to map config file: " + *map_error);
  }
  utils::Logf(
      "Agent Config\n----------------------\nData server host: {}\nData server port: {}\n"
      "Domain id: {}\nInstance id: {}",
      config.ServerAddress, config.ServerPort, config.DomainId, config.InstanceId);

  MasterContext context{
      .cfg = std::make_shared<utils::IniDocument>(std::move(*document)),
      .configPath = configPath,
      .dataServerHost = config.ServerAddress,
      .dataServerPort = config.ServerPort,
      .sid = config.DomainId,
      .instId = config.InstanceId,
      .instName = instName,
      .agentVersion = agentVersion,
  };
  auto executor = co_await asio::this_coro::executor;
  // The master is never destroyed: tasks that still run when the listener
  // fails may touch it until the process has exited.
  static std::unique_ptr<Master> master;
  master = std::make_unique<Master>(executor, config.InstanceId, domainFilePath, debugMode, context,
                                    timings);
  asio::co_spawn(executor, master->ConnectServer(master->context()), asio::detached);
  asio::co_spawn(executor, LogCountersOnSignal(*master), asio::detached);
  co_await master->Start();
}

}  // namespace halvoren::agent
