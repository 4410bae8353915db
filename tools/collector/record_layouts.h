// Layouts of the raw-form records that the gateway sends with category 722,
// method 2, as tables: each Pack element's JSON name and wire kind, in wire
// order. Names follow the slave's keys where a field comes from one;
// constants and fixed elements are named "entryN" after their position.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace halvoren::collector {

enum class FieldKind : uint8_t {
  kByte,          // raw Byte: 1 byte, unsigned
  kInt16,         // raw Int16: 2 bytes, signed
  kInt,           // raw Int: 4 bytes, signed
  kUInt64,        // raw Int64 holding unsigned 64 bits (transaction ids)
  kFloat,         // raw Float: 4 bytes
  kNumber,        // raw Number: 1 to 8 bytes, sign-extended
  kString,        // raw String: any bytes
  kAbsent,        // an absent element (size 0), printed as null
  kNullableIpv4,  // Nullable of Ipv4 content: null, "" (no address) or "a.b.c.d"
  kNullableString,
  kPack,          // raw Pack with the fixed elements of `inner`: an object
  kNullablePack,  // Nullable of a Pack content with the elements of `inner`
  kList,          // raw Pack of any count of raw Packs of `inner`: an array
};

struct Layout;

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  const Layout* inner = nullptr;
};

struct Layout {
  std::span<const FieldSpec> fields;
};

// Pack content of an active service (20 elements).
extern const Layout kActiveServiceLayout;
// Pack content of the transaction record after its kind (22 elements).
extern const Layout kTransactionLayout;
// Pack content of the CPU share record after its kind (4 Floats).
extern const Layout kCpuTimeLayout;
// One generation of the garbage-collection generation record (name, time).
extern const Layout kGcGenerationLayout;
// The Pack of an entry's index and parent index.
extern const Layout kProfilePositionLayout;

// The content Pack of a profile entry of the given data type id, with the
// entry's JSON kind name; nullptr for an id without content.
struct ProfileContent {
  std::string_view name;
  const Layout* layout;
};
ProfileContent ProfileContentOf(uint8_t type);

}  // namespace halvoren::collector
