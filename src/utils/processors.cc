/*
 * Counts the CPUs in the calling thread's affinity mask, falling back to hardware_concurrency,
 * which may itself return 0.
 */
#include "utils/processors.h"

#include <sched.h>

#include <thread>

namespace halvoren::utils {

int16_t AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<int16_t>(n);
}

}  // namespace halvoren::utils
