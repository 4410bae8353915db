// The shared sizes list and the failure of a layout that disagrees with
// itself.
#include "protocol/types/base/layout.h"

#include <stdexcept>

namespace halvoren::wire {

LayoutSizes& ThreadLayoutSizes() {
  thread_local LayoutSizes sizes;
  return sizes;
}

void WriteSink::Mismatch() { throw std::logic_error("layout wrote other sizes than it measured"); }

}  // namespace halvoren::wire
