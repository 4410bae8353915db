// halvoren-load: offers slave load to a gateway (or to halvoren-floor) on its
// Unix socket, faster than a Python sender can. It connects SLAVES slaves,
// sends each one's handshake (what the slave client sends) and then COUNT
// "end_transaction" messages whose parameter is PARAM_FILE, with the digits
// of --mark replaced in each message by its own transaction id (--first-txid,
// then one more per message). Message i goes to slave i % SLAVES.
//
// Without --rate, every slave is written as fast as its socket takes the
// bytes. With --rate, message i leaves at begin + i / RATE, written whole
// before the next, and --times names a file that gets "TXID SECONDS" per
// message: the CLOCK_MONOTONIC time its bytes reached the socket (see
// SendAtRate).
//
// Usage: halvoren-load SOCKET_PATH PARAM_FILE COUNT [--slaves 8]
//          [--first-txid 100000000000] [--mark 999999999999] [--rate R] [--times FILE]
// Standard output, once everything is written (times on CLOCK_MONOTONIC, the
// clock of Python's time.monotonic()):
//   sent messages=N bytes=B slaves=S begin=SECONDS end=SECONDS slow_writes=W
// where begin is taken after every handshake was sent and W counts, with
// --rate, the writes that took this process over 1 ms. Exit status 0 when
// everything was sent, 1 when a connection or a write failed, 2 for bad usage.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "load_message.h"

namespace {

using halvoren::bench::HandshakeMessage;
using halvoren::bench::TxidMessage;

// Messages put into a slave's buffer at a time when sending flat out: enough
// to fill a socket buffer with few writes, little enough to stay in cache.
constexpr uint64_t kBatch = 8;

struct Options {
  std::string socket_path;
  std::string param_file;
  uint64_t count = 0;
  int slaves = 8;
  uint64_t first_txid = 100000000000;
  std::string mark = "999999999999";
  double rate = 0;  // 0: as fast as the sockets take the bytes
  std::string times_file;
};

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void SleepUntil(double when) {
  timespec due{};
  due.tv_sec = static_cast<time_t>(when);
  due.tv_nsec = static_cast<long>((when - static_cast<double>(due.tv_sec)) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
}

std::optional<uint64_t> ParseCount(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return std::nullopt;
  return value;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      positional.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--slaves") {
      const auto slaves = ParseCount(value);
      if (!slaves || *slaves == 0 || *slaves > 65536) return std::nullopt;
      options.slaves = static_cast<int>(*slaves);
    } else if (arg == "--first-txid") {
      const auto first = ParseCount(value);
      if (!first) return std::nullopt;
      options.first_txid = *first;
    } else if (arg == "--mark") {
      options.mark = value;
    } else if (arg == "--rate") {
      char* end = nullptr;
      options.rate = std::strtod(value, &end);
      if (end == value || *end != '\0' || !(options.rate > 0) || !std::isfinite(options.rate)) {
        return std::nullopt;
      }
    } else if (arg == "--times") {
      options.times_file = value;
    } else {
      return std::nullopt;
    }
  }
  if (positional.size() != 3) return std::nullopt;
  options.socket_path = positional[0];
  options.param_file = positional[1];
  const auto count = ParseCount(positional[2]);
  if (!count) return std::nullopt;
  options.count = *count;
  if (!options.times_file.empty() && options.rate == 0) return std::nullopt;
  return options;
}

// Writes all of `data` to a non-blocking socket, waiting while it is full.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd wait{fd, POLLOUT, 0};
      poll(&wait, 1, -1);
    } else {
      std::perror("halvoren-load: write");
      return false;
    }
  }
  return true;
}

// Connects one slave and sends its handshake; the socket is left non-blocking.
int ConnectSlave(const std::string& path, const std::string& handshake) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    std::fprintf(stderr, "halvoren-load: socket path too long\n");
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("halvoren-load: connect");
    if (fd >= 0) close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (!WriteAll(fd, handshake.data(), handshake.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// One slave's share of the flat-out stream: messages next, next + slaves, ...
struct Stream {
  int fd;
  uint64_t next;
  std::string buffer;
  size_t offset = 0;
};

// Sends every message as fast as the sockets take them. Returns false when a
// write failed.
bool SendFlatOut(const Options& options, const TxidMessage& message, const std::vector<int>& fds) {
  const uint64_t slaves = fds.size();
  std::vector<Stream> streams;
  for (uint64_t s = 0; s < slaves; ++s) streams.push_back(Stream{fds[s], s, {}, 0});
  std::vector<pollfd> waiting;
  for (;;) {
    bool progressed = false;
    waiting.clear();
    for (Stream& stream : streams) {
      if (stream.offset == stream.buffer.size()) {
        stream.buffer.clear();
        stream.offset = 0;
        for (uint64_t k = 0; k < kBatch && stream.next < options.count; ++k) {
          message.AppendTo(stream.buffer, options.first_txid + stream.next);
          stream.next += slaves;
        }
        if (stream.buffer.empty()) continue;  // this slave is done
      }
      const ssize_t n = send(stream.fd, stream.buffer.data() + stream.offset,
                             stream.buffer.size() - stream.offset, MSG_NOSIGNAL);
      if (n > 0) {
        stream.offset += static_cast<size_t>(n);
        progressed = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        waiting.push_back(pollfd{stream.fd, POLLOUT, 0});
      } else {
        std::perror("halvoren-load: write");
        return false;
      }
    }
    if (progressed) continue;
    if (waiting.empty()) return true;  // nothing left to write anywhere
    poll(waiting.data(), waiting.size(), -1);
  }
}

// Sends message i at begin + i / rate and notes when each was sent: when the
// first write of it returned having taken bytes, or, when the socket was full
// (the reader behind), when that write began. So time this process spends
// descheduled or stuck in the kernel before its bytes reach the socket is not
// counted as the reader's; `slow_writes` counts the writes that took over 1 ms.
bool SendAtRate(const Options& options, const TxidMessage& message, const std::vector<int>& fds,
                double begin, std::vector<double>& sent_at, uint64_t& slow_writes) {
  std::string bytes;
  for (uint64_t i = 0; i < options.count; ++i) {
    bytes.clear();
    message.AppendTo(bytes, options.first_txid + i);
    SleepUntil(begin + static_cast<double>(i) / options.rate);
    const int fd = fds[i % fds.size()];
    const double before = Now();
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      std::perror("halvoren-load: write");
      return false;
    }
    const size_t taken = n > 0 ? static_cast<size_t>(n) : 0;
    const double sent = taken > 0 ? Now() : before;
    if (sent - before > 1e-3) ++slow_writes;
    sent_at.push_back(sent);
    if (!WriteAll(fd, bytes.data() + taken, bytes.size() - taken)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: halvoren-load SOCKET_PATH PARAM_FILE COUNT [--slaves 8]"
                 " [--first-txid N] [--mark DIGITS] [--rate R] [--times FILE]\n"
                 "(--times needs --rate)\n");
    return 2;
  }
  const Options& options = *parsed;
  std::ifstream file(options.param_file, std::ios::binary);
  if (!file.is_open()) {
    std::fprintf(stderr, "halvoren-load: cannot read %s\n", options.param_file.c_str());
    return 2;
  }
  const std::string param{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const std::optional<TxidMessage> message =
      TxidMessage::Create("end_transaction", param, options.mark);
  if (!message) {
    std::fprintf(stderr, "halvoren-load: the mark %s is not digits found in %s\n",
                 options.mark.c_str(), options.param_file.c_str());
    return 2;
  }
  if (options.count > 0 && (!message->Fits(options.first_txid) ||
                            !message->Fits(options.first_txid + options.count - 1))) {
    std::fprintf(stderr, "halvoren-load: every txid must have %zu digits, like the mark\n",
                 message->width());
    return 2;
  }

  const std::string handshake = HandshakeMessage(static_cast<int>(getpid()));
  std::vector<int> fds;
  for (int s = 0; s < options.slaves; ++s) {
    const int fd = ConnectSlave(options.socket_path, handshake);
    if (fd < 0) return 1;
    fds.push_back(fd);
  }

  std::vector<double> sent_at;
  uint64_t slow_writes = 0;
  const double begin = Now();
  const bool ok = options.rate > 0 ? SendAtRate(options, *message, fds, begin, sent_at, slow_writes)
                                   : SendFlatOut(options, *message, fds);
  const double end = Now();
  for (const int fd : fds) close(fd);
  if (!ok) return 1;

  if (!options.times_file.empty()) {
    std::FILE* times = std::fopen(options.times_file.c_str(), "w");
    if (times == nullptr) {
      std::perror("halvoren-load: times file");
      return 1;
    }
    for (uint64_t i = 0; i < sent_at.size(); ++i) {
      std::fprintf(times, "%llu %.6f\n", static_cast<unsigned long long>(options.first_txid + i),
                   sent_at[i]);
    }
    std::fclose(times);
  }
  std::printf("sent messages=%llu bytes=%llu slaves=%d begin=%.6f end=%.6f slow_writes=%llu\n",
              static_cast<unsigned long long>(options.count),
              static_cast<unsigned long long>(options.count * message->size()), options.slaves,
              begin, end, static_cast<unsigned long long>(slow_writes));
  return 0;
}
