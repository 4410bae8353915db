// "end_transaction": a finished transaction and its call profile. The
// records are built by BuildEndTransaction (end_transaction.cc) into the
// command's batch and leave in one write.
#include <exception>

#include "agent/end_transaction.h"
#include "agent/slave.h"

namespace halvoren::agent {

asio::awaitable<void> Slave::endTransaction() {
  // Everything is built before anything suspends, so no other slave touches
  // the shared parser's document or the master's profile record meanwhile.
  std::exception_ptr failure;
  // The transaction record is the last request built: whether it fitted.
  bool last_fitted = false;
  try {
    const bool valid = BuildEndTransaction(
        master_.json_parser(), paramText(), master_.profile_data(),
        [this](records::TextRecordType kind, std::string_view text) {
          return RecordText(kind, text);
        },
        [this, &last_fitted](protocol::CommandMethod method, protocol::RequestValue value) {
          last_fitted = appendRequest(method, value);
        },
        &master_.slaveLogs().profile_failures);
    if (!valid) countDecodeFailure();
  } catch (...) {
    failure = std::current_exception();
  }
  uint32_t transactions = 0;
  if (failure) {
    ++master_.counters().transactions_failed;
  } else if (!last_fitted) {
    ++master_.counters().transactions_oversized;
  } else {
    transactions = 1;  // from here the writer counts it: sent, dropped or abandoned
  }
  transaction_counted_ = true;
  // After a failure the text records registered before the failing entry
  // still go out; the profile and the transaction do not.
  co_await flushRequests(transactions);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace halvoren::agent
