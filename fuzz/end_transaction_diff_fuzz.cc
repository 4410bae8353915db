// Differential fuzz target: every "end_transaction" parameter through the
// one-pass reader (BuildEndTransactionOnce) and through the DOM path
// (BuildEndTransaction) must give the same batch (bytes, frame and
// transaction counts, refused requests, stream ids), the same text storage
// (records, bytes, evictions) and the same outcome. Each input is built twice
// in a row, so the second build meets the storage and the SQL scans the
// first left. A difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/end_transaction_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using halvoren::testing::EndTransactionRig;
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  EndTransactionRig one_pass(/*one_pass=*/true);
  EndTransactionRig dom(/*one_pass=*/false);
  for (int round = 0; round < 2; ++round) {
    if (!(one_pass.Build(json) == dom.Build(json))) std::abort();
  }
  return 0;
}
