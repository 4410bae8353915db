// "start_transaction": a transaction began. Its parameter is parsed (and a
// malformed one counted) but not used; the arrival is counted.
#include "agent/command/context.h"
#include "agent/command/vocabulary.h"
#include "utils/json_fields.h"

namespace halvoren::agent::command {

void StartTransaction(Context& ctx) {
  utils::EmptyJsonRecord ignored;
  DecodeParam(ctx, utils::kEmptyJsonFields, ignored);
  ctx.host.CountArrival();
}

}  // namespace halvoren::agent::command
