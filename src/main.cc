// Process entry of the gateway: halvoren-gateway CONFIG SOCKET [debug]
//
// One thread runs one io_context; every task of the gateway is a coroutine on
// it, which is how the gateway keeps to one processor.
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/master.h"
#include "agent/start_agent.h"
#include "agent/unix_listener.h"
#include "utils/logger.h"
#include "utils/task.h"

namespace {

using halvoren::utils::Log;
using halvoren::utils::Logf;

// The descriptors the gateway should be able to hold: 10,000 slaves and a
// few of its own (listener, data server, /proc files, log).
// The longest the exit on SIGTERM waits for the spool to reach the disk.
constexpr std::chrono::seconds kSpoolCloseBound{2};

constexpr rlim_t kWantedDescriptors = 10000 + 64;

// Each slave holds a descriptor; the default soft limit (often 1024) would cap
// the gateway far below the thousands of slaves it must serve.
void RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_max < kWantedDescriptors) {
    Logf(
        "open files limited to {} (hard limit): fewer than 10000 slaves can connect; "
        "raise it (ulimit -Hn, LimitNOFILE=) to at least {}",
        limit.rlim_max, kWantedDescriptors);
  }
}

// Runs when the start-up fails or the listener ends: logs the failure that
// ended it, removes the socket file and stops the process with status 0.
//
// Removed are the socket file this process created, while it is still that
// file, and a socket left at the listening path by an earlier run that
// refuses connections. A socket that another gateway listens on (the reason
// a start can fail) is left to it, and so is any other file. (Joining TMPDIR
// with the socket path would name some other file, or the listening path
// itself where the two coincide.)
[[noreturn]] void CleanUp(const std::exception_ptr& failure, halvoren::agent::Master* master,
                          const std::string& socket_path) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      Log(e.what());
    } catch (...) {
      Log("unknown failure");
    }
  }
  if (master != nullptr) master->CloseListener();
  halvoren::agent::RemoveStaleSocket(socket_path);
  Log("agent stop");
  std::_Exit(0);
}

// The gateway's run, from the arguments to the process's end.
int Run(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("-1\n", stderr);
    return 2;
  }
  Logf("start agent > pid: {}, ppid: {}", ::getpid(), ::getppid());
  RaiseDescriptorLimit();
  // A peer that goes away mid-write must show as a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);

  // Set once the master exists: SIGTERM writes what its spool holds in
  // memory to disk before the process ends.
  halvoren::agent::Master* running = nullptr;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&running](const std::error_code& ec, int) {
    if (ec) return;
    Log("got SIGTERM");
    if (running != nullptr && running->spoolOn()) {
      // A disk that does not answer must not keep the process: it ends
      // after kSpoolCloseBound whatever the spool's writes.
      std::thread([] {
        std::this_thread::sleep_for(kSpoolCloseBound);
        Log("spool not closed in time: exiting");
        std::_Exit(0);
      }).detach();
      running->CloseSpool();
    }
    std::_Exit(0);
  });

  std::string config_path = argv[1];
  std::string socket_path = argv[2];
  bool debug_mode = argc > 3 && std::string(argv[3]) == "debug";

  halvoren::agent::AgentSetup setup;
  try {
    setup = halvoren::agent::LoadAgentSetup(config_path, "Python", "5.3.0");
  } catch (...) {
    CleanUp(std::current_exception(), nullptr, socket_path);
  }
  // Lives until the process exits: CleanUp ends the process without
  // returning, so no task ever outlives the master.
  halvoren::agent::Master master(io.get_executor(), setup.instanceId, socket_path, debug_mode,
                                 setup.context, setup.timings);
  if (const halvoren::utils::Status opened = master.OpenSpool(setup.spool); !opened) {
    CleanUp(
        std::make_exception_ptr(std::runtime_error("failed to map config file: " + opened.error())),
        nullptr, socket_path);
  }
  running = &master;

  // SIGUSR1: the gateway's counters, as one log line; the process goes on.
  asio::signal_set usr1(io, SIGUSR1);
  std::function<void()> log_counters_on_signal = [&] {
    usr1.async_wait([&](const std::error_code& ec, int) {
      if (ec) return;
      Log(master.CountersLine());
      log_counters_on_signal();
    });
  };
  log_counters_on_signal();

  if (!setup.metrics_textfile.empty()) {
    asio::co_spawn(io, master.metricsLoop(setup.metrics_textfile),
                   halvoren::utils::LogUnexpectedEnd("metrics loop"));
  }
  asio::co_spawn(io, master.SuperviseLink(),
                 halvoren::utils::LogUnexpectedEnd("data server link supervisor"));
  asio::co_spawn(io, master.Start(), [&master, &socket_path](const std::exception_ptr& failure) {
    CleanUp(failure, &master, socket_path);
  });
  try {
    io.run();
  } catch (...) {
    // A completion handler threw: every task catches at its top, so this is
    // a fault of the gateway; it is logged and the socket file removed.
    CleanUp(std::current_exception(), &master, socket_path);
  }
  CleanUp(nullptr, &master, socket_path);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // Only the set-up before the loop can get here (e.g. no signal handler
    // could be installed).
    Logf("agent failed to start: {}", e.what());
  } catch (...) {
    Log("agent failed to start: unknown failure");
  }
  return 1;
}
