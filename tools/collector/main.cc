// halvoren-collector: a local data server for the gateway, used by the demo
// and the integration tests. Prints what the gateway sends as JSON lines and
// answers its session request; see Usage() for options and commands.
#include <fcntl.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>

#include "collector/options.h"
#include "collector/server.h"

namespace {

int Run(int argc, char** argv) {
  using namespace halvoren::collector;
  Options options;
  if (auto error = ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "halvoren-collector: %s\n%s", error->c_str(), Usage());
    return 2;
  }
  if (options.help) {
    std::fputs(Usage(), stdout);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Reading commands makes standard input non-blocking; put it back at exit.
  int stdin_flags = ::fcntl(STDIN_FILENO, F_GETFL);

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& ec, int) {
    if (!ec) io.stop();
  });
  {
    Collector collector(io, options);
    try {
      collector.Listen();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "halvoren-collector: cannot listen on %s:%u: %s\n", options.host.c_str(),
                   static_cast<unsigned>(options.port), e.what());
      return 1;
    }
    collector.Start();
    io.run();
  }
  if (stdin_flags >= 0) ::fcntl(STDIN_FILENO, F_SETFL, stdin_flags);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvoren-collector: %s\n", e.what());
  } catch (...) {
    std::fputs("halvoren-collector: unknown failure\n", stderr);
  }
  return 1;
}
