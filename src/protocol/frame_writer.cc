#include "protocol/frame_writer.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <utility>

namespace halvoren::protocol {

namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

FrameWriter::FrameWriter(asio::ip::tcp::socket& socket)
    : socket_(socket), wake_(socket.get_executor()) {
  wake_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<std::error_code> FrameWriter::Write(wire::ByteBuffer bytes) {
  if (error_) co_return error_;
  pending_.push_back(std::move(bytes));
  const uint64_t mine = next_batch_;
  while (completed_batch_ < mine) {
    if (!writing_) {
      // No write in flight, so every batch before `mine` is done and ours is
      // the next one to go: this caller writes it.
      co_await FlushPending();
    } else {
      co_await wake_.async_wait(kNoThrow);
    }
  }
  if (error_ && mine >= failed_batch_) co_return error_;
  co_return std::error_code{};
}

asio::awaitable<void> FrameWriter::FlushPending() {
  writing_ = true;
  const uint64_t batch = next_batch_++;
  in_flight_.swap(pending_);
  if (!error_) {
    gather_.clear();
    for (const wire::ByteBuffer& b : in_flight_) {
      gather_.emplace_back(b.Unread().data(), b.Unread().size());
    }
    auto [ec, written] = co_await asio::async_write(socket_, gather_, kNoThrow);
    (void)written;
    if (ec && !error_) {
      error_ = ec;
      failed_batch_ = batch;
    }
  }
  in_flight_.clear();
  completed_batch_ = batch;
  writing_ = false;
  wake_.cancel();
}

}  // namespace halvoren::protocol
