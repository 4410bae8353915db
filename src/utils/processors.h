// The number of logical processors this process may run on (its CPU
// affinity), which the session record reports.
#pragma once

#include <cstdint>

namespace halvoren::utils {

int16_t AvailableProcessors();

}  // namespace halvoren::utils
