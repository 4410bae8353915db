#include "collector/transaction_counter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "collector/frames.h"
#include "collector/raw_reader.h"

namespace halvoren::collector {
namespace {

constexpr uint32_t kTransactionKind = 6;
// A transaction record is a Pack of a few dozen bytes; one larger than this
// is not gathered for its txid.
constexpr uint64_t kMaxGathered = uint64_t{64} * 1024;
// The txid is the eleventh element of the record's Pack.
constexpr int kTxidElement = 10;

uint32_t U32At(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

size_t TransactionCounter::Needed() const {
  if (have_ < 4) return 4;
  return 4 + std::min<size_t>(length_, kBodyHead);
}

bool TransactionCounter::Feed(std::span<const uint8_t> bytes) {
  if (!error_.empty()) return false;
  while (!bytes.empty()) {
    if (skip_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, bytes.size()));
      if (gathering_) record_.insert(record_.end(), bytes.begin(), bytes.subspan(n).begin());
      skip_ -= n;
      bytes = bytes.subspan(n);
      if (skip_ == 0 && gathering_) ReadTxid();
      continue;
    }
    const size_t needed = Needed();
    const size_t n = std::min(needed - have_, bytes.size());
    std::memcpy(head_.data() + have_, bytes.data(), n);
    have_ += n;
    bytes = bytes.subspan(n);
    if (have_ < needed) break;  // the head goes on in the next chunk
    if (needed == 4) {
      length_ = U32At(head_.data());
      if (length_ == 0) {
        error_ = "empty frame";
        return false;
      }
      if (length_ > kMaxFrameLength) {
        error_ = fmt::format("frame of {} bytes refused (limit {})", length_, kMaxFrameLength);
        return false;
      }
      continue;  // now the body's head
    }
    Classify();
  }
  return true;
}

void TransactionCounter::Classify() {
  // head_: length, flag, stream id, envelope kind, request id, timeout,
  // category, method, record kind.
  const uint8_t* body = head_.data() + 4;
  const bool transaction = length_ >= kBodyHead && body[5] != 1 &&
                           (body[14] << 8 | body[15]) == kCategoryAgentData &&
                           body[16] == kMethodPutRawRecord && U32At(body + 17) == kTransactionKind;
  if (transaction) ++transactions_;
  skip_ = length_ - std::min<uint64_t>(length_, kBodyHead);
  have_ = 0;
  gathering_ = transaction && read_txids_ && skip_ <= kMaxGathered;
  if (!gathering_) return;
  record_.clear();
  if (skip_ == 0) ReadTxid();
}

void TransactionCounter::ReadTxid() {
  gathering_ = false;
  try {
    PackReader pack{RawReader(record_)};
    for (int i = 0; i < kTxidElement; ++i) pack.Next();
    RawReader txid = pack.Next();
    if (txid.Remaining() != 8) return;
    txids_.push_back(txid.U64());
  } catch (const DecodeError&) {
    // Not the gateway's layout: counted, without a txid.
  }
}

}  // namespace halvoren::collector
