// Fuzz target: the "end_transaction" parameter without the socket: JSON
// parsing, the transaction fields, the whole profile path (NewData, SQL
// scanning, text records) and the encoding of every record into request
// frames, with the parser and the profile record reused between inputs as
// the gateway reuses them between commands.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "agent/command/end_transaction.h"
#include "protocol/request_batch.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/text_storage.h"
#include "support/stream_ids.h"
#include "utils/coding.h"
#include "utils/failure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvoren;
  static simdjson::dom::parser parser;
  static profile::Data scratch;
  records::TextStorage texts;
  testing::CountingStreamIds ids;
  protocol::RequestBatch batch(ids);

  try {
    agent::command::BuildEndTransaction(
        parser, utils::JsonText::Unpadded({reinterpret_cast<const char*>(data), size}), scratch,
        texts, batch);
  } catch (const Failure&) {
    // A profile entry that cannot be decoded: the command fails, as documented.
  }
  // Every frame the batch says it holds is there, whole: lengths add up to
  // the bytes, and a refused request left nothing behind.
  const std::span<const uint8_t> bytes = batch.Bytes().Bytes();
  size_t pos = 0;
  uint64_t frames = 0;
  while (bytes.size() - pos >= 4) {
    const uint32_t length = utils::DecodeBig32(&bytes[pos]);
    if (bytes.size() - pos - 4 < length) std::abort();
    pos += 4 + size_t{length};
    ++frames;
  }
  if (pos != bytes.size() || frames != batch.Frames()) std::abort();
  return 0;
}
