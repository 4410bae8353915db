/*
 * Logs each bound's first crossing by a slave, remembered as a bit in bounds_logged.
 */
#include "agent/command/slave_state.h"

#include "utils/logger.h"

namespace halvoren::agent::command {

void SlaveState::LogBoundOnce(Bound bound, const std::string& text) {
  if (bounds_logged & bound) return;
  bounds_logged |= bound;
  utils::Log(text);
}

}  // namespace halvoren::agent::command
