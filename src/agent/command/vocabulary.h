// The command vocabulary: every command a slave may send, its name on the
// link, its key in the counters line and the metrics, and its handler. The
// slave link decodes names by it, the counters and the metrics list their
// per-command counts by it, and Slave carries each command out by it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "agent/layer.h"

namespace halvoren::agent::command {

struct Context;

// The commands, numbered as they are counted and listed; the last is every
// name the gateway does not know.
enum Command : size_t {
  kRecordText,
  kStartTransaction,
  kActiveDetail,
  kActiveService,
  kRecordMetric,
  kEndTransaction,
  kUnknownCommand,
  kCommandKinds
};

// The handlers (one file each in this folder). Each reads its parameter
// from the context, builds its requests into the context's batch without
// suspending, hands the batch on with Host::Send (which only queues it), and
// throws Failure for a parameter it must refuse.
void RecordText(Context& ctx);
void StartTransaction(Context& ctx);
void ActiveDetail(Context& ctx);
void ActiveService(Context& ctx);
void RecordMetric(Context& ctx);
void EndTransaction(Context& ctx);

using Handler = void (*)(Context&);

struct CommandInfo {
  // The name as the slave sends it; empty for the unknown command.
  std::string_view name;
  // "commands_<key>" in the counters line, command="<key>" in the metrics.
  std::string_view counter_key;
  // Carries the command out once its parameter has been read; null for the
  // unknown command.
  Handler handler;
};

// Every command, indexed by Command; the order of the counters line and the
// metrics.
inline constexpr CommandInfo kCommands[kCommandKinds] = {
    {"record_text", "record_text", &RecordText},
    {"start_transaction", "start_transaction", &StartTransaction},
    {"active_detail", "active_detail", &ActiveDetail},
    {"active_service", "active_service", &ActiveService},
    {"record_metric", "record_metric", &RecordMetric},
    {"end_transaction", "end_transaction", &EndTransaction},
    {"", "unknown", nullptr},
};

// The longest name the vocabulary knows: a longer name is unknown whatever
// its bytes.
inline constexpr size_t kLongestName =
    std::ranges::max_element(kCommands, {}, [](const CommandInfo& c) {
      return c.name.size();
    })->name.size();

// The command of `name`: exact match, letter case counts.
Command CommandOf(std::string_view name);

// Calls `put(counter_key, count)` for every command in the vocabulary's
// order, `counts` indexed by Command: the one listing of the per-command
// counts that the counters line and the metrics share.
template <typename Put>
void ForEachCommandCount(std::span<const uint64_t, kCommandKinds> counts, Put&& put) {
  for (size_t i = 0; i < kCommandKinds; ++i) put(kCommands[i].counter_key, counts[i]);
}

}  // namespace halvoren::agent::command
