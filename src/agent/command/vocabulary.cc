/*
 * Finds a name's Command by scanning kCommands in order, relying on table indexes being the enum's
 * values.
 */
#include "agent/command/vocabulary.h"

namespace halvoren::agent::command {

Command CommandOf(std::string_view name) {
  if (name.empty()) return kUnknownCommand;
  for (size_t i = 0; i < kUnknownCommand; ++i) {
    if (kCommands[i].name == name) return static_cast<Command>(i);
  }
  return kUnknownCommand;
}

}  // namespace halvoren::agent::command
