/*
 * Forks and execs a program with its streams redirected, then follows it until its exit status has
 * been collected. The parent prepares arguments, environment and pipe, and the forked child
 * redirects, changes directory and execs. Running reaps the child and stores the outcome in
 * status_, which Signal consults before sending and which Wait obtains by polling Running through
 * WaitUntil.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace halvoren::testing {

namespace {
int OpenOrNull(const std::string& path, int flags) {
  return ::open(path.empty() ? "/dev/null" : path.c_str(), flags, 0644);
}
}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  int stdin_pipe[2] = {-1, -1};
  // Close-on-exec leaves the program just its copy on descriptor 0. If it inherited the write end
  // too, CloseStdin would never give it an end of file.
  if (options.stdin_pipe && ::pipe2(stdin_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Build argv and envp before forking.
  std::vector<std::string> args{options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // These pointers lead into the strings of args, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes first, so a name in both unset_env and env ends up set.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = OpenOrNull(options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
    int err = OpenOrNull(options.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
    int in = options.stdin_pipe ? stdin_pipe[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
    // The output files are already open, so their relative paths start from the parent's
    // directory, while a relative program path starts from working_dir.
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
    ::execve(options.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (options.stdin_pipe) {
    ::close(stdin_pipe[0]);
    stdin_fd_ = stdin_pipe[1];
  }
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
  }
}

void ChildProcess::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

bool ChildProcess::Running() {
  if (status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Exit code 3 is stored as 3, death by SIGKILL as -9.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }
  return r == 0;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  WaitUntil([&] { return !Running(); }, limit);
  return status_;
}

void ChildProcess::WriteStdin(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0 && stdin_fd_ >= 0) {
    ssize_t w = ::write(stdin_fd_, p, left);
    // A write may take part of the text, so the loop goes on from there; on an error the rest is
    // dropped.
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so even a zero limit checks once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace halvoren::testing
