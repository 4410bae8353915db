// The records of the slave commands as a data server receives them, for the
// suites that check them built alone (tests/agent/command/) and sent by a
// slave over its socket (tests/agent/slave_commands_test.cc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/text_record.h"
#include "protocol/types/transaction.h"
#include "support/sent_requests.h"
#include "support/wire_values.h"

namespace halvoren::testing {

// The typed form of the text record of `text` of `kind`, in hex.
inline std::string TextRecordHex(records::TextRecordType kind, std::string_view text) {
  wire::ByteBuffer out;
  records::newTextStorage(kind, text).Write(out);
  return HexOf(out.Bytes());
}

// A sent record's kind (its first four bytes); 0 for a shorter value.
inline uint32_t RecordKind(const SentRequest& r) {
  if (r.value.size() < 4) return 0;
  return (uint32_t{r.value[0]} << 24) | (uint32_t{r.value[1]} << 16) | (uint32_t{r.value[2]} << 8) |
         r.value[3];
}

// The profile record of a transaction without a profiler: kind 7, then a
// Pack of three: Int64 0, Int 0, an empty Pack.
inline constexpr std::string_view kEmptyProfileHex =
    "00 00 00 07 03 08 00 00 00 00 00 00 00 00 04 00 00 00 00 01 00";

// The transaction record (kind 6) of the fields txid 77, elapsed 120,
// service_hash 5, client_address "10.0.0.1" and guid "g-1", the rest zero.
inline std::string SampleTransactionHex() {
  records::Transaction expected;
  expected.Id = 77;
  expected.Elapsed = 120;
  expected.ServiceHash = 5;
  expected.ClientAddress = "10.0.0.1";
  expected.Guid = "g-1";
  wire::ByteBuffer bytes;
  expected.Write(bytes);
  return HexOf(bytes.Bytes());
}

}  // namespace halvoren::testing
