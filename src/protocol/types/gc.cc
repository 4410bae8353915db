#include "protocol/types/gc.h"

#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"

namespace halvoren::records {

void GCTime::WriteRaw(wire::ByteBuffer& out) const {
  out.AppendU32(kGCTimeKind);
  wire::Number::WriteContent(Time, out);
}

void GCCount::WriteRaw(wire::ByteBuffer& out) const {
  out.AppendU32(kGCCountKind);
  wire::Number::WriteContent(Count, out);
}

void GCGenerationTime::Append(std::string_view name, int64_t time) {
  for (auto& [known, value] : gen_times_) {
    if (known == name) {
      value = time;
      return;
    }
  }
  gen_times_.emplace_back(std::string(name), time);
}

void GCGenerationTime::WriteRaw(wire::ByteBuffer& out) const {
  out.AppendU32(kGCGenerationTimeKind);
  wire::WriteSizeByte(gen_times_.size(), out);
  for (const auto& [name, time] : gen_times_) {
    wire::SizePrefixScope pack(out);
    wire::WriteSizeByte(2, out);
    wire::String::WriteRawOf(name, out);
    wire::Number::WriteRawOf(time, out);
    pack.Finish();
  }
}

GCGenerationTime NewGCGenerationTime() { return GCGenerationTime(); }

}  // namespace halvoren::records
