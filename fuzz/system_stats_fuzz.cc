// Fuzz target: the /proc text parsers. The input is given to each parser (they
// all take a whole file's text); the CPU percentage is computed from what the
// process stat parser returns, as the reader does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/system_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvoren::utils;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseLoadAverage1(text);
  (void)ParseMemInfo(text);
  if (auto cpu = ParseHostCpuTimes(text, 100)) (void)cpu->Total();
  const auto boot = ParseBootTime(text);
  if (auto stat = ParseProcessStat(text)) {
    (void)CpuPercentSinceStart(*stat, 100, boot.value_or(0), 1.7e9);
  }
  return 0;
}
