// BufferedReader: reads exact byte counts from an Asio socket through a
// 4096-byte buffer, so a stream of small messages costs one system call per
// buffer rather than one per field. Bytes read ahead stay buffered for the
// next call; a request larger than the buffer is read straight into the
// caller's memory, never copied twice.
//
// A reader that decodes in place works through Peek and Consume, and reads
// with Fill (whatever the socket holds, up to a buffer) only once the
// buffered bytes are used up; TryReadInto reads a known-length body straight
// into its destination and the bytes after it into the buffer, all in one
// system call.
//
// Idle connections cost no buffer: the reader waits until the socket is
// readable, reads into a buffer taken from the ReadBufferPool and gives it
// back once its bytes are handed out.
//
// The end of the stream (or a read error) is reported once by the socket and
// remembered here: every later read returns it without touching the socket.
// A read issued on a socket after it reported its end would wait for a
// readiness event that never comes (the reactor is edge-triggered), so a
// reader must never do that.
//
// One task reads a stream at a time. Errors (end of stream included) come
// back as error codes; nothing throws.
#pragma once

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <span>
#include <system_error>

#include "utils/read_buffer_pool.h"

namespace halvoren::utils {

template <typename Stream>
class BufferedReader {
 public:
  // REQUIRES: `stream` outlives the reader.
  explicit BufferedReader(Stream& stream) : stream_(stream) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;
  ~BufferedReader() { ReadBufferPool::Give(buffer_); }

  // Reads exactly n bytes into dst. On failure the bytes gathered so far are
  // unspecified and the error is returned (asio::error::eof at end of
  // stream), now and for every later call.
  asio::awaitable<std::error_code> ReadExact(uint8_t* dst, size_t n) {
    n -= TakeAdvancing(dst, n);
    if (n == 0) co_return std::error_code{};
    if (ended_) co_return ended_;
    if (n >= ReadBufferPool::kBufferSize) {
      // Large read: straight into the caller's memory.
      auto [ec, got] = co_await asio::async_read(stream_, asio::buffer(dst, n),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      (void)got;
      co_return Remember(ec);
    }
    while (n > 0) {
      if (auto ec = co_await Fill(); ec) co_return ec;
      n -= TakeAdvancing(dst, n);
    }
    co_return std::error_code{};
  }

  // Reads and discards exactly n bytes, through the buffer only.
  asio::awaitable<std::error_code> Skip(uint64_t n) {
    while (n > 0) {
      if (Buffered() == 0) {
        if (auto ec = co_await Fill(); ec) co_return ec;
      }
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, Buffered()));
      Consume(k);
      n -= k;
    }
    co_return std::error_code{};
  }

  // Whether a read can make progress without waiting: bytes are buffered,
  // the stream has ended, or the socket had bytes now (they are buffered).
  // When false the socket was just found empty, so a readiness wait on it
  // will see the next bytes. Never suspends: an idle connection can wait for
  // readiness in its own task without the frames of a read in progress.
  bool ReadyNow() {
    if (Buffered() > 0 || ended_) return true;
    if (!MakeNonBlocking()) return true;
    return TryRead();
  }

  // The bytes read from the stream and not yet handed out: a decoder can
  // work through them in place and then Consume what it took.
  std::span<const uint8_t> Peek() const { return {buffer_.get() + begin_, Buffered()}; }
  // Hands out the first k buffered bytes. REQUIRES: k <= Buffered().
  void Consume(size_t k) {
    begin_ += k;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      ReadBufferPool::Give(buffer_);
    }
  }
  // Copies up to n buffered bytes to dst; returns the count.
  size_t TakeBuffered(uint8_t* dst, size_t n) { return TakeAdvancing(dst, n); }

  // Waits until at least one byte is buffered, the stream's end included
  // (returned then): one read of whatever the socket holds, up to a buffer.
  // REQUIRES: Buffered() == 0.
  asio::awaitable<std::error_code> Fill() {
    if (ended_) co_return ended_;
    if (!MakeNonBlocking()) co_return ended_;
    while (!TryRead()) {
      // Nothing to read: wait without a buffer. The socket was just found
      // empty, so the next readiness event is still to come.
      auto [wait_ec] = co_await stream_.async_wait(
          Stream::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return Remember(wait_ec);
    }
    co_return ended_;
  }

  // What one TryReadInto did.
  struct Scatter {
    size_t taken = 0;          // bytes written to dst
    bool would_block = false;  // the socket held nothing: wait for it
  };
  // One non-blocking read of whatever the socket holds into dst (up to n
  // bytes) and, after those, into the read buffer, where the bytes of the
  // messages that follow stay for Peek. Never suspends. At the end of the
  // stream (or an error) nothing is taken and Ended() says so.
  // REQUIRES: Buffered() == 0, n > 0.
  Scatter TryReadInto(uint8_t* dst, size_t n) {
    if (ended_ || !MakeNonBlocking()) return {};
    if (!buffer_) buffer_ = ReadBufferPool::Take();
    const std::array<asio::mutable_buffer, 2> into{
        asio::buffer(dst, n), asio::buffer(buffer_.get(), ReadBufferPool::kBufferSize)};
    std::error_code ec;
    const size_t got = stream_.read_some(into, ec);
    if (ec) {
      ReadBufferPool::Give(buffer_);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return {.would_block = true};
      }
      Remember(ec);
      return {};
    }
    if (got <= n) {
      ReadBufferPool::Give(buffer_);
      return {.taken = got};
    }
    begin_ = 0;
    end_ = got - n;
    return {.taken = n};
  }

  // Bytes read from the stream and not yet handed out.
  size_t Buffered() const { return end_ - begin_; }
  // Whether a buffer is held now (only while bytes are buffered).
  bool HoldsBuffer() const { return buffer_ != nullptr; }
  // The end of the stream or the error it reported; empty until then.
  std::error_code Ended() const { return ended_; }

 private:
  // Copies up to n buffered bytes to dst (advancing it); returns the count.
  size_t TakeAdvancing(uint8_t*& dst, size_t n) {
    size_t k = std::min(n, Buffered());
    if (k == 0) return 0;
    std::memcpy(dst, buffer_.get() + begin_, k);
    dst += k;
    Consume(k);
    return k;
  }

  std::error_code Remember(std::error_code ec) {
    if (ec && !ended_) ended_ = ec;
    return ec;
  }

  // Reads are tried at once and waited for only when the socket is empty,
  // which needs the socket in non-blocking mode. False (and the end
  // remembered) when it cannot be set.
  bool MakeNonBlocking() {
    if (non_blocking_) return true;
    std::error_code ec;
    stream_.non_blocking(true, ec);
    if (ec) {
      Remember(ec);
      return false;
    }
    non_blocking_ = true;
    return true;
  }

  // One non-blocking read into a fresh buffer. True when it made progress
  // (bytes buffered, or the end or an error remembered); false when the
  // socket was empty (no buffer is kept then).
  // REQUIRES: Buffered() == 0, non-blocking mode set.
  bool TryRead() {
    if (!buffer_) buffer_ = ReadBufferPool::Take();
    std::error_code ec;
    size_t got = stream_.read_some(asio::buffer(buffer_.get(), ReadBufferPool::kBufferSize), ec);
    if (!ec) {
      begin_ = 0;
      end_ = got;
      return true;
    }
    ReadBufferPool::Give(buffer_);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    Remember(ec);
    return true;
  }

  Stream& stream_;
  ReadBufferPool::Buffer buffer_;  // held only while bytes are buffered
  size_t begin_ = 0;
  size_t end_ = 0;
  bool non_blocking_ = false;
  std::error_code ended_;
};

}  // namespace halvoren::utils
