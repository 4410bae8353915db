// TransactionCounter: the collector's counting mode without I/O. It reads a
// gateway's frames from the stream in chunks of any size, looks only at the
// head of each frame (envelope and record kind) and counts the transaction
// records, so that a load run's data server keeps up with a gateway at
// saturation where printing every frame could not. Asked to, it also reads
// each transaction record's txid, so that a long run can tell which
// transactions arrived, twice or out of order, without printing them whole.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace halvoren::collector {

class TransactionCounter {
 public:
  // With `read_txids`, each transaction record's txid is kept for TakeTxids.
  explicit TransactionCounter(bool read_txids = false) : read_txids_(read_txids) {}

  // Reads the next bytes of the stream (frames only: the preface is done).
  // Returns false once a frame is invalid (an empty frame, or one longer
  // than kMaxFrameLength); Error() then says why and nothing more is read.
  bool Feed(std::span<const uint8_t> bytes);

  // Transaction records (category 722, method 2, record kind 6) seen so far.
  uint64_t Transactions() const { return transactions_; }
  // The txids read since the last call, in the order of their records (with
  // read_txids). A transaction record whose txid cannot be read (not the
  // gateway's layout) is counted but gives none.
  std::vector<uint64_t> TakeTxids() { return std::exchange(txids_, {}); }
  // Why the stream was refused; empty while it is valid.
  const std::string& Error() const { return error_; }

 private:
  // Of a frame's body: the flag, the stream id, a request envelope's header
  // (kind, request id, timeout, category, method) and the 4-byte record kind.
  static constexpr size_t kBodyHead = 1 + 4 + 1 + 4 + 4 + 2 + 1 + 4;
  // Bytes of the head needed for the frame being read: its length field,
  // then as much of kBodyHead as the frame holds.
  size_t Needed() const;
  // Looks at a complete head: counts a transaction record, then passes the
  // rest of the frame.
  void Classify();
  // Reads the txid of the transaction record whose Pack is in record_.
  void ReadTxid();

  std::array<uint8_t, 4 + kBodyHead> head_{};
  size_t have_ = 0;      // bytes of head_ filled
  uint32_t length_ = 0;  // the frame's length field, once have_ >= 4
  uint64_t skip_ = 0;    // bytes of the frame's body after its head still to pass
  uint64_t transactions_ = 0;
  bool read_txids_ = false;
  // Whether the frame's rest (skip_) is a transaction record gathered into
  // record_ for its txid.
  bool gathering_ = false;
  std::vector<uint8_t> record_;
  std::vector<uint64_t> txids_;
  std::string error_;
};

}  // namespace halvoren::collector
