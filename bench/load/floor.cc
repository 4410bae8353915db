// halvoren-floor: the least any gateway must do with the slaves' messages,
// to compare the gateway against. It accepts slave connections on a Unix
// socket, reads every message the way the gateway does (1-byte name length,
// name, 4-byte big-endian parameter length, parameter; through a 4096-byte
// buffer, a parameter of 4096 bytes or more straight into its own buffer),
// parses each parameter with one reused simdjson DOM parser, and does
// nothing else: no answer, no record, no data server.
//
// Usage: halvoren-floor SOCKET_PATH
// Standard output gets "listening" once bound, then "parsed N" each time the
// count of parsed messages other than handshakes reaches a multiple of 1000,
// and "parsed N" again when the last connection closes. SIGTERM ends it.
#include <simdjson.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kBufferSize = 4096;

// One slave connection: what has been read of its current message.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  ~Link() { close(fd_); }

  // Reads what the socket holds and parses each whole message. Returns false
  // once the slave has gone (or sent something unreadable).
  bool OnReadable(simdjson::dom::parser& parser, uint64_t& parsed);

 private:
  enum class Part { kNameLength, kName, kParamLength, kParam };

  // Moves buffered bytes into the part being read; true when it is whole.
  bool TakeBuffered(uint8_t* dst, size_t need);
  bool Finished(simdjson::dom::parser& parser, uint64_t& parsed);

  int fd_;
  uint8_t buffer_[kBufferSize];
  size_t begin_ = 0;
  size_t end_ = 0;
  Part part_ = Part::kNameLength;
  uint8_t head_[4] = {};
  char name_[255] = {};
  size_t name_length_ = 0;
  size_t have_ = 0;  // bytes of the current part so far
  std::unique_ptr<char[]> param_;
  size_t param_capacity_ = 0;
  size_t param_length_ = 0;
};

bool Link::TakeBuffered(uint8_t* dst, size_t need) {
  const size_t k = std::min(need - have_, end_ - begin_);
  std::memcpy(dst + have_, buffer_ + begin_, k);
  begin_ += k;
  have_ += k;
  return have_ == need;
}

bool Link::Finished(simdjson::dom::parser& parser, uint64_t& parsed) {
  have_ = 0;
  switch (part_) {
    case Part::kNameLength:
      name_length_ = head_[0];
      if (name_length_ == 0) return false;
      part_ = Part::kName;
      return true;
    case Part::kName:
      part_ = Part::kParamLength;
      return true;
    case Part::kParamLength:
      param_length_ =
          (size_t{head_[0]} << 24) | (size_t{head_[1]} << 16) | (size_t{head_[2]} << 8) | head_[3];
      if (param_length_ + simdjson::SIMDJSON_PADDING > param_capacity_) {
        param_capacity_ = param_length_ + simdjson::SIMDJSON_PADDING;
        param_ = std::make_unique_for_overwrite<char[]>(param_capacity_);
      }
      part_ = Part::kParam;
      if (param_length_ > 0) return true;
      [[fallthrough]];
    case Part::kParam: {
      simdjson::dom::element root;
      const auto error = parser.parse(param_.get(), param_length_, false).get(root);
      if (error == simdjson::SUCCESS && std::string_view(name_, name_length_) != "halvoren") {
        ++parsed;
        if (parsed % 1000 == 0) {
          std::printf("parsed %llu\n", static_cast<unsigned long long>(parsed));
          std::fflush(stdout);
        }
      }
      part_ = Part::kNameLength;
      return true;
    }
  }
  return false;
}

bool Link::OnReadable(simdjson::dom::parser& parser, uint64_t& parsed) {
  for (;;) {
    // A large parameter is read straight into its buffer, as the gateway does.
    if (part_ == Part::kParam && begin_ == end_ && param_length_ - have_ >= kBufferSize) {
      const ssize_t n = read(fd_, param_.get() + have_, param_length_ - have_);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      have_ += static_cast<size_t>(n);
      if (have_ == param_length_ && !Finished(parser, parsed)) return false;
      continue;
    }
    if (begin_ == end_) {
      const ssize_t n = read(fd_, buffer_, kBufferSize);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    bool whole = false;
    switch (part_) {
      case Part::kNameLength:
        whole = TakeBuffered(head_, 1);
        break;
      case Part::kName:
        whole = TakeBuffered(reinterpret_cast<uint8_t*>(name_), name_length_);
        break;
      case Part::kParamLength:
        whole = TakeBuffered(head_, 4);
        break;
      case Part::kParam:
        whole = TakeBuffered(reinterpret_cast<uint8_t*>(param_.get()), param_length_);
        break;
    }
    if (whole && !Finished(parser, parsed)) return false;
  }
}

int Listen(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  unlink(path);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 1024) != 0) {
    std::perror("floor: listen");
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: halvoren-floor SOCKET_PATH\n");
    return 2;
  }
  const int listener = Listen(argv[1]);
  if (listener < 0) return 1;
  const int poller = epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  std::printf("listening\n");
  std::fflush(stdout);

  simdjson::dom::parser parser;
  std::unordered_map<int, std::unique_ptr<Link>> links;
  uint64_t parsed = 0;
  epoll_event ready[64];
  for (;;) {
    const int count = epoll_wait(poller, ready, 64, -1);
    if (count < 0 && errno != EINTR) return 1;
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          epoll_event in{};
          in.events = EPOLLIN;
          in.data.fd = client;
          epoll_ctl(poller, EPOLL_CTL_ADD, client, &in);
          links.emplace(client, std::make_unique<Link>(client));
        }
        continue;
      }
      if (!links.at(fd)->OnReadable(parser, parsed)) {
        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        links.erase(fd);
        if (links.empty()) {
          std::printf("parsed %llu\n", static_cast<unsigned long long>(parsed));
          std::fflush(stdout);
        }
      }
    }
  }
}
