// StartAgent: loads the configuration, builds the Master, starts the data
// server connection task and runs the slave listener. It returns only by
// throwing a Failure (configuration or slave socket), which the process
// entry turns into its clean-up.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <string>

namespace halvoren::agent {

asio::awaitable<void> StartAgent(std::string configPath, std::string instName,
                                 std::string agentVersion, std::string domainFilePath,
                                 bool debugMode);

}  // namespace halvoren::agent
