// The garbage-collection figures a slave reports with "record_metric": total
// time (kind 17), count (kind 18) and time per generation (kind 19). Each
// record's layout (layout.h) is its one description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/layer.h"
#include "protocol/types/base/type.h"

namespace halvoren::records {

inline constexpr uint32_t kGCTimeKind = 17;
inline constexpr uint32_t kGCCountKind = 18;
inline constexpr uint32_t kGCGenerationTimeKind = 19;

class GCTime final : public wire::RawType {
 public:
  int64_t Time = 0;
  // 00 00 00 11, then Time as a Number in its content form (the frame's
  // length tells how many bytes it takes).
  template <typename Sink>
  void Layout(Sink& s) const {
    s.Kind(kGCTimeKind);
    s.NumberContent(Time);
  }
  void WriteRaw(wire::ByteBuffer& out) const override;
};

class GCCount final : public wire::RawType {
 public:
  int64_t Count = 0;
  // 00 00 00 12, then Count as a Number in its content form.
  template <typename Sink>
  void Layout(Sink& s) const {
    s.Kind(kGCCountKind);
    s.NumberContent(Count);
  }
  void WriteRaw(wire::ByteBuffer& out) const override;
};

// A map from a generation's name to its time. Generations are few, so the
// map is a small vector kept in the order names were first appended.
class GCGenerationTime final : public wire::RawType {
 public:
  // Sets the time of `name`, replacing an earlier one.
  void Append(std::string_view name, int64_t time);
  // Adds an entry without looking for an earlier one of the same name, for a
  // builder whose names are distinct by construction.
  // REQUIRES: no entry is named `name` yet.
  void AppendDistinct(std::string name, int64_t time) {
    gen_times_.emplace_back(std::move(name), time);
  }
  const std::vector<std::pair<std::string, int64_t>>& GenTimes() const { return gen_times_; }

  // 00 00 00 13, then the content of a Pack with one entry per generation:
  // a Pack (raw form) of the name as a String and the time as a Number.
  template <typename Sink>
  void Layout(Sink& s) const {
    s.Kind(kGCGenerationTimeKind);
    s.PackContent(gen_times_.size(), [&] {
      for (const auto& [name, time] : gen_times_) {
        s.Pack(2, [&] {
          s.String(name);
          s.Number(time);
        });
      }
    });
  }
  void WriteRaw(wire::ByteBuffer& out) const override;

 private:
  std::vector<std::pair<std::string, int64_t>> gen_times_;
};

// An empty generation map.
GCGenerationTime NewGCGenerationTime();

}  // namespace halvoren::records
