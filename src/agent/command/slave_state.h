// SlaveState: what a slave keeps between its commands that the commands read
// and change: its process id (for log lines), what its last reports said
// (running transactions, database connection counts), the data server's
// questions it has not answered, and the bounds it has been logged for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/command/detail_questions.h"
#include "agent/layer.h"
#include "protocol/types/active_services.h"
#include "protocol/types/db_connection.h"

namespace halvoren::agent::command {

struct SlaveState {
  // The bounds a slave can cross again and again: each is logged once per
  // slave, so that a slave that keeps crossing one costs one line, not one
  // per command.
  enum Bound : uint8_t { kElementsCut = 1, kUnasked = 2, kDetailCut = 4 };

  // Logs `text` the first time the slave crosses `bound`.
  void LogBoundOnce(Bound bound, const std::string& text);

  // The process id from the handshake; 0 before it.
  int32_t pid = 0;
  uint8_t bounds_logged = 0;
  // The transactions the slave last reported as running; replaced whole, so
  // readers see either list whole.
  std::vector<records::ActiveService> active_services;
  // The database connection counts the slave last reported.
  records::DBConnection db_connections;
  DetailQuestions details;
};

}  // namespace halvoren::agent::command
