// Fuzz target: the "end_transaction" parameter without the socket: JSON
// parsing, the transaction fields, the whole profile path (NewData, SQL
// scanning, text records) and the encoding of every record into request
// frames, with the parser and the profile record reused between inputs as
// the gateway reuses them between commands.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/end_transaction.h"
#include "protocol/frame.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/text_storage.h"
#include "utils/failure.h"

namespace {

using namespace halvoren;

void AppendChecked(wire::ByteBuffer& batch, uint32_t& id, protocol::CommandMethod method,
                   protocol::RequestValue value) {
  const size_t before = batch.Size();
  try {
    protocol::AppendRequestFrame(batch, ++id, protocol::CommandAgentData, method, value);
  } catch (const Failure&) {
    if (batch.Size() != before) std::abort();  // a refused request leaves nothing behind
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static simdjson::dom::parser parser;
  static profile::Data scratch;
  records::TextStorage texts;
  wire::ByteBuffer batch;
  uint32_t id = 0;

  try {
    agent::BuildEndTransaction(
        parser, utils::JsonText::Unpadded({reinterpret_cast<const char*>(data), size}), scratch,
        [&](records::TextRecordType kind, std::string_view text) {
          const records::TextRecord& record = texts.GetTextRecord(kind, text);
          AppendChecked(batch, id, protocol::CommandMethodPutRecord, &record);
          return record.Hash;
        },
        [&](protocol::CommandMethod method, protocol::RequestValue value) {
          AppendChecked(batch, id, method, value);
        });
  } catch (const Failure&) {
    // A profile entry that cannot be decoded: the command fails, as documented.
  }
  return 0;
}
