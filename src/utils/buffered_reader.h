// BufferedReader: reads exact byte counts from an Asio stream through a small
// buffer of its own (4096 bytes by default), so a stream of small messages
// costs one system call per buffer rather than one per field. Bytes read
// ahead stay buffered for the next call; a request larger than the buffer is
// read straight into the caller's memory, never copied twice.
//
// One task reads a stream at a time. Errors (end of stream included) come
// back as error codes; nothing throws.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

namespace halvoren::utils {

template <typename Stream>
class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream, size_t buffer_size = 4096)
      : stream_(stream), capacity_(buffer_size) {}

  // Reads exactly n bytes into dst. On failure the bytes gathered so far are
  // unspecified and the error is returned (asio::error::eof at end of stream).
  asio::awaitable<std::error_code> ReadExact(uint8_t* dst, size_t n) {
    size_t from_buffer = std::min(n, Buffered());
    if (from_buffer > 0) {
      std::memcpy(dst, buffer_.get() + begin_, from_buffer);
      begin_ += from_buffer;
      dst += from_buffer;
      n -= from_buffer;
    }
    if (n == 0) co_return std::error_code{};
    if (n >= capacity_) {
      // Large read: straight into the caller's memory.
      auto [ec, got] = co_await asio::async_read(stream_, asio::buffer(dst, n),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    while (n > 0) {
      if (auto ec = co_await Fill(); ec) co_return ec;
      size_t k = std::min(n, Buffered());
      std::memcpy(dst, buffer_.get() + begin_, k);
      begin_ += k;
      dst += k;
      n -= k;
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
      begin_ += k;
      n -= k;
    }
    co_return std::error_code{};
  }

  // Bytes read from the stream and not yet handed out.
  size_t Buffered() const { return end_ - begin_; }

 private:
  // Reads whatever the stream has (at least one byte) into the empty buffer.
  asio::awaitable<std::error_code> Fill() {
    if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(capacity_);
    begin_ = end_ = 0;
    auto [ec, got] = co_await stream_.async_read_some(
        asio::buffer(buffer_.get(), capacity_), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    end_ = got;
    co_return std::error_code{};
  }

  Stream& stream_;
  size_t capacity_;
  std::unique_ptr<uint8_t[]> buffer_;  // allocated on first use
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace halvoren::utils
