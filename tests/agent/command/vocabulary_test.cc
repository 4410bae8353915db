// The command vocabulary: names match exactly, every known command has its
// handler and its counter key, and the rest is unknown.
#include "agent/command/vocabulary.h"

#include <gtest/gtest.h>

#include <string_view>

namespace halvoren::agent::command {
namespace {

TEST(CommandVocabulary, NamesMatchExactlyAndTheRestIsUnknown) {
  const struct {
    std::string_view name;
    Command command;
  } cases[] = {
      {"record_text", kRecordText},      {"start_transaction", kStartTransaction},
      {"active_detail", kActiveDetail},  {"active_service", kActiveService},
      {"record_metric", kRecordMetric},  {"end_transaction", kEndTransaction},
      {"Record_text", kUnknownCommand},  {"record_tex", kUnknownCommand},
      {"record_text ", kUnknownCommand}, {"halvoren", kUnknownCommand},
      {"unknown", kUnknownCommand},      {"", kUnknownCommand},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandOf(c.name), c.command) << c.name;
  // Every known command has a handler and its name as its counter key.
  for (size_t i = 0; i < kUnknownCommand; ++i) {
    EXPECT_EQ(kCommands[i].counter_key, kCommands[i].name);
    EXPECT_TRUE(kCommands[i].handler != nullptr);
  }
  EXPECT_EQ(kCommands[kUnknownCommand].counter_key, "unknown");
  EXPECT_TRUE(kCommands[kUnknownCommand].handler == nullptr);
}

}  // namespace
}  // namespace halvoren::agent::command
