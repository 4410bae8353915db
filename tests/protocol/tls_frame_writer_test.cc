// FrameWriter over TLS, on a loopback pair with a TLS server of the test's
// own: the writer encrypts each batch whole into records it writes itself,
// so a wake-up's frames leave in one system call, large batches that the
// socket takes in parts arrive whole and in order, the reader works over
// the same session meanwhile, and a failure in the middle of a batch is told
// once and counted.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/frame_writer.h"
#include "protocol/link_stream.h"
#include "protocol/tls_records.h"
#include "support/io_loop.h"
#include "utils/buffered_reader.h"

namespace halvoren::protocol {
namespace {

using ::halvoren::testing::RunUntil;
using namespace std::chrono_literals;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// A server context with a self-signed P-256 certificate made in memory.
std::unique_ptr<asio::ssl::context> ServerContext() {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  EXPECT_EQ(SSL_CTX_use_certificate(context->native_handle(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(context->native_handle(), key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  return context;
}

class TlsFrameWriterTest : public ::testing::Test {
 protected:
  // `small_buffers`: socket buffers of 4 KiB, so a large batch needs many
  // system calls; else buffers that take a wake-up's batch at once.
  explicit TlsFrameWriterTest(bool small_buffers = false)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        server_context_(ServerContext()),
        client_context_(asio::ssl::context::tls_client) {
    if (small_buffers) acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    sender_.connect(acceptor_.local_endpoint());
    receiver_socket_.emplace(acceptor_.accept());
    const int size = small_buffers ? 4096 : 1 << 20;
    sender_.set_option(asio::socket_base::send_buffer_size(size));
    receiver_socket_->set_option(asio::socket_base::receive_buffer_size(size));
    client_context_.set_verify_mode(asio::ssl::verify_none);  // the writer is under test
    client_ = std::make_unique<TlsStream>(sender_, client_context_);
    receiver_.emplace(*receiver_socket_, *server_context_);
    int done = 0;
    client_->async_handshake(asio::ssl::stream_base::client, [&](std::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      ++done;
    });
    receiver_->async_handshake(asio::ssl::stream_base::server, [&](std::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      ++done;
    });
    EXPECT_TRUE(RunUntil(io_, [&] { return done == 2; }));
    EXPECT_FALSE(TakeTlsRecords(*client_));
    if (io_.stopped()) io_.restart();  // for a test's own run_for
  }

  FrameWriter& Writer(std::function<void()> on_failure = {}) {
    writer_.emplace(LinkStream(sender_, client_.get()), OutboundLimits{}, &counters_,
                    std::move(on_failure));
    return *writer_;
  }

  // Reads the plaintext the writer sent until the connection ends.
  void StartReceiver() {
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          std::vector<uint8_t> chunk(64 * 1024);
          for (;;) {
            auto [ec, n] = co_await receiver_->async_read_some(asio::buffer(chunk), kNoThrow);
            received_.insert(received_.end(), chunk.begin(), chunk.begin() + n);
            if (ec) break;
          }
        },
        asio::detached);
  }

  static FrameBatch Batch(size_t size, uint8_t fill, uint32_t transactions = 0) {
    return {.bytes = wire::ByteBuffer(std::vector<uint8_t>(size, fill)),
            .frames = 1,
            .transactions = transactions};
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket sender_{io_};
  std::optional<asio::ip::tcp::socket> receiver_socket_;
  std::unique_ptr<asio::ssl::context> server_context_;
  asio::ssl::context client_context_;
  std::unique_ptr<TlsStream> client_;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> receiver_;
  LinkCounters counters_;
  std::optional<FrameWriter> writer_;
  std::vector<uint8_t> received_;
};

// The frames of every handler that ran in one wake-up, 60 KB in all (several
// records), leave in one system call, in the order sent; a Write after them
// goes behind them. Every byte counts once.
TEST_F(TlsFrameWriterTest, SendsOfOneWakeUpLeaveInOneWriteInOrder) {
  FrameWriter& writer = Writer();
  StartReceiver();
  constexpr size_t kSenders = 5;
  constexpr size_t kSize = 12000;
  for (size_t i = 0; i < kSenders; ++i) {
    asio::post(io_, [&writer, this, i] {
      writer.Send(Batch(kSize, static_cast<uint8_t>(i + 1), 1));
      EXPECT_EQ(counters_.link_writes, 0u) << "a Send never writes by itself";
    });
  }
  std::optional<std::error_code> written;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { written = co_await writer.Write(Batch(10, 9)); },
      asio::detached);
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == kSenders * kSize + 10; }));
  ASSERT_TRUE(RunUntil(io_, [&] { return written.has_value(); }));
  EXPECT_FALSE(*written);
  EXPECT_EQ(counters_.link_writes, 1u);
  EXPECT_EQ(counters_.frames_sent, kSenders + 1);
  EXPECT_EQ(counters_.transactions_sent, kSenders);
  EXPECT_EQ(counters_.bytes_sent, kSenders * kSize + 10);
  EXPECT_EQ(writer.QueuedBytes(), 0u);
  for (size_t k = 0; k < received_.size(); ++k) {
    ASSERT_EQ(received_[k], k < kSenders * kSize ? k / kSize + 1 : 9) << k;
  }
}

// Reads over the same session while the writer writes: the data server's
// bytes come through the reader whole, and the writer's arrive whole.
TEST_F(TlsFrameWriterTest, TheReaderWorksOverTheSessionWhileTheWriterWrites) {
  FrameWriter& writer = Writer();
  StartReceiver();
  LinkStream stream(sender_, client_.get());
  utils::BufferedReader<LinkStream> reader(stream);
  constexpr size_t kSize = 300000;
  std::vector<uint8_t> from_server(kSize);
  for (size_t k = 0; k < kSize; ++k) from_server[k] = static_cast<uint8_t>(k % 251);
  std::vector<uint8_t> read(kSize);
  std::optional<std::error_code> read_result;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        read_result = co_await reader.ReadExact(read.data(), kSize);
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        (void)co_await asio::async_write(*receiver_, asio::buffer(from_server), kNoThrow);
      },
      asio::detached);
  for (uint8_t i = 1; i <= 20; ++i) {
    asio::post(io_, [&writer, i] { writer.Send(Batch(15000, i)); });
  }
  ASSERT_TRUE(RunUntil(io_, [&] { return read_result && received_.size() == 20 * 15000; }));
  EXPECT_FALSE(*read_result);
  EXPECT_EQ(read, from_server);
  for (size_t k = 0; k < received_.size(); ++k) ASSERT_EQ(received_[k], k / 15000 + 1) << k;
  EXPECT_FALSE(writer.Error());
}

class SmallBuffersTlsFrameWriterTest : public TlsFrameWriterTest {
 protected:
  SmallBuffersTlsFrameWriterTest() : TlsFrameWriterTest(/*small_buffers=*/true) {}
};

// Batches many times the socket buffers, written while nobody reads and
// queued behind one another, arrive whole and in order; each caller learns
// its bytes were written.
TEST_F(SmallBuffersTlsFrameWriterTest, LargeBatchesGoOutWholeAndInOrder) {
  FrameWriter& writer = Writer();
  constexpr size_t kWriters = 10;
  constexpr size_t kSize = 60000;
  std::vector<std::optional<std::error_code>> results(kWriters);
  for (size_t i = 0; i < kWriters; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> {
          results[i] = co_await writer.Write(Batch(kSize + i, static_cast<uint8_t>(i + 1), 1));
        },
        asio::detached);
  }
  io_.run_for(20ms);  // nobody reads yet: the first batch is stuck, the rest queue
  EXPECT_GT(writer.QueuedBytes(), 0u);
  StartReceiver();
  const size_t total = kWriters * kSize + (kWriters - 1) * kWriters / 2;
  ASSERT_TRUE(RunUntil(io_, [&] {
    for (const auto& r : results) {
      if (!r) return false;
    }
    return received_.size() == total && writer.QueuedBytes() == 0;
  }));
  size_t pos = 0;
  for (size_t i = 0; i < kWriters; ++i) {
    EXPECT_FALSE(*results[i]) << i;
    for (size_t k = 0; k < kSize + i; ++k) {
      ASSERT_EQ(received_[pos + k], i + 1) << "writer " << i << " byte " << k;
    }
    pos += kSize + i;
  }
  EXPECT_EQ(counters_.frames_sent, kWriters);
  EXPECT_EQ(counters_.transactions_sent, kWriters);
  EXPECT_EQ(counters_.bytes_sent, total);
  EXPECT_GT(counters_.link_writes, kWriters);  // in parts, as the socket took them
}

// The data server resets the connection while a large batch is under way:
// the callers it hit get the error, the owner is told once, and every
// transaction handed over is either sent or abandoned.
TEST_F(SmallBuffersTlsFrameWriterTest, AFailureInTheMiddleOfABatchIsToldOnceAndCounted) {
  int told = 0;
  FrameWriter& writer = Writer([&told] { ++told; });
  StartReceiver();
  receiver_socket_->set_option(asio::socket_base::linger(true, 0));
  uint64_t handed_over = 0;
  std::vector<std::error_code> results;
  bool reset = false;
  // Large batches, each many records and many system calls; the reset comes
  // while one of them is being written.
  for (int i = 0; i < 50 && !writer.Error(); ++i) {
    std::optional<std::error_code> result;
    handed_over += 2;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> { result = co_await writer.Write(Batch(100000, 1, 2)); },
        asio::detached);
    if (!reset) {
      ASSERT_TRUE(RunUntil(io_, [&] { return counters_.link_writes > 2; }));
      receiver_socket_->close();
      reset = true;
    }
    ASSERT_TRUE(RunUntil(
        io_, [&] { return result.has_value(); }, 10s));
    results.push_back(*result);
  }
  ASSERT_TRUE(writer.Error()) << "no write failed";
  EXPECT_EQ(results.back(), writer.Error());
  ASSERT_TRUE(RunUntil(io_, [&] { return told == 1; }));
  EXPECT_GE(counters_.transactions_abandoned, 2u);
  EXPECT_GT(counters_.frames_abandoned, 0u);
  // Later sends are abandoned at once and the owner is not told again.
  writer.Send(Batch(10, 1, 3));
  handed_over += 3;
  io_.poll();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(counters_.transactions_sent + counters_.transactions_abandoned, handed_over);
  EXPECT_EQ(writer.QueuedBytes(), 0u);
}

}  // namespace
}  // namespace halvoren::protocol
