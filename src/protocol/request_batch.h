// RequestBatch: the frames one piece of work sends to the data server, built
// without I/O and then handed to the writer whole. It owns the bytes, knows
// how many whole frames they hold and how many transactions they carry (the
// writer counts both, for what was sent and what was lost), and takes each
// frame's stream id from a StreamIdSource as the frame is appended: the
// connection's counter, or any counter in tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/command_codes.h"
#include "protocol/frame_writer.h"
#include "protocol/layer.h"
#include "protocol/request_value.h"
#include "protocol/types/base/type.h"

namespace halvoren::protocol {

// Hands out stream ids, each once.
class StreamIdSource {
 public:
  virtual uint32_t NextStreamId() = 0;

 protected:
  ~StreamIdSource() = default;
};

// A request left out of a batch because its envelope is over
// kMaxRequestEnvelopeSize.
struct RefusedRequest {
  CommandCategory category;
  CommandMethod method;
};

class RequestBatch {
 public:
  // A batch that takes no stream ids until Reset gives it a source.
  RequestBatch() = default;
  explicit RequestBatch(StreamIdSource& ids) : ids_(&ids) {}

  // Empties the batch, keeping its memory, and takes stream ids from `ids`
  // from now on.
  void Reset(StreamIdSource& ids);

  // Appends a request frame whose stream id and request id are the next
  // stream id, and returns true. A request whose envelope is over
  // kMaxRequestEnvelopeSize is left out, noted in Refused() and returns
  // false; its stream id stays used. An empty value is logged and thrown as
  // "protocol request undefined type data"; a record that cannot write
  // itself throws its failure. Nothing is appended on any of these.
  // REQUIRES: a stream id source (the constructor or Reset).
  bool AppendRequest(CommandCategory category, CommandMethod method, const RequestValue& value);
  // Appends a response frame to the data server's request `request_id`,
  // with the next stream id. No size limit.
  void AppendResponse(uint32_t request_id, ResponseStatus status, const wire::Type& value);

  // The frames carry `n` more transactions.
  void AddTransactions(uint32_t n) { frames_.transactions += n; }

  const wire::ByteBuffer& Bytes() const { return frames_.bytes; }
  uint64_t Frames() const { return frames_.frames; }
  uint32_t Transactions() const { return frames_.transactions; }
  bool Empty() const { return frames_.frames == 0; }
  // The requests left out since the last Reset or Take, in order.
  std::span<const RefusedRequest> Refused() const { return refused_; }

  // The frames built so far, with their counts.
  const FrameBatch& Built() const { return frames_; }
  // Empties the batch, keeping its memory and its stream id source.
  void Clear();
  // Hands the frames over (for the writer); the batch is then empty and
  // keeps its stream id source.
  FrameBatch Take();

 private:
  StreamIdSource* ids_ = nullptr;
  FrameBatch frames_;
  std::vector<RefusedRequest> refused_;  // stays empty (no allocation) on the usual path
};

}  // namespace halvoren::protocol
