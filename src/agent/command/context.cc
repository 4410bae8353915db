/*
 * Accounts for list elements dropped over a limit, in a running counter and a log line per slave.
 */
#include "agent/command/context.h"

#include <fmt/format.h>

namespace halvoren::agent::command {

void CountCut(Context& ctx, std::string_view list, size_t cut, size_t limit) {
  if (cut == 0) return;
  ctx.counters.elements_cut += cut;
  // The key ignores `list`: cuts of 5 and then 3 elsewhere count 8 but log only the 5.
  ctx.slave.LogBoundOnce(SlaveState::kElementsCut,
                         fmt::format("slave(pid: {}) sent {} elements of {} beyond the limit "
                                     "of {}: ignored",
                                     ctx.slave.pid, cut, list, limit));
}

}  // namespace halvoren::agent::command
