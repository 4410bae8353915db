// Records with their fields set, for the suites that write them (golden
// bytes, layouts): the one-field GC records made from their value.
#pragma once

#include <cstdint>

#include "protocol/types/gc.h"

namespace halvoren::testing {

inline records::GCTime GCTimeOf(int64_t time) {
  records::GCTime record;
  record.Time = time;
  return record;
}

inline records::GCCount GCCountOf(int64_t count) {
  records::GCCount record;
  record.Count = count;
  return record;
}

}  // namespace halvoren::testing
