// Shorthands for building a wire::Pack element by element. Only the
// value-object path of the contents (Pack(entry)) uses them; the encoders
// write straight into the byte buffer instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/texts.h"

namespace halvoren::profile::pack_builder {

inline void AddNumber(wire::Pack& pack, int64_t v) { pack.Add(std::make_unique<wire::Number>(v)); }
inline void AddByte(wire::Pack& pack, uint8_t v) { pack.Add(std::make_unique<wire::Byte>(v)); }
inline void AddInt16(wire::Pack& pack, int16_t v) { pack.Add(std::make_unique<wire::Int16>(v)); }
inline void AddInt(wire::Pack& pack, int32_t v) { pack.Add(std::make_unique<wire::Int>(v)); }
inline void AddString(wire::Pack& pack, std::string_view v) {
  pack.Add(std::make_unique<wire::String>(std::string(v)));
}
inline void AddPack(wire::Pack& pack, wire::Pack&& inner) {
  pack.Add(std::make_unique<wire::Pack>(std::move(inner)));
}

}  // namespace halvoren::profile::pack_builder
