// The GC records written through their layouts.
#include "protocol/types/gc.h"

#include "protocol/types/base/layout.h"

namespace halvoren::records {

// Encodes the garbage-collection records by running their Layout templates against a sink, and
// merges generation times by name before they are encoded.
void GCTime::WriteRaw(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { Layout(s); });
}

void GCCount::WriteRaw(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { Layout(s); });
}

void GCGenerationTime::Append(std::string_view name, int64_t time) {
  // A repeated name keeps its first position: young 5, old 7, young 9 leaves young 9, old 7.
  for (auto& [known, value] : gen_times_) {
    if (known == name) {
      value = time;
      return;
    }
  }
  gen_times_.emplace_back(std::string(name), time);
}

void GCGenerationTime::WriteRaw(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { Layout(s); });
}

GCGenerationTime NewGCGenerationTime() { return GCGenerationTime(); }

}  // namespace halvoren::records
