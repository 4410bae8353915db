// The three forms in which a wire value writes itself, as interfaces that the
// generic containers (List, Map, Pack, Nullable) and the request layer hold:
//   Type            typed form: a one-byte type code, then the value
//   RawType         raw form: a size prefix, then the content
//   NullableRawType content form: the content alone
// Records implement one of them with a layout of their own.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"

namespace halvoren::wire {

// Type codes of the typed form. No other code is assigned.
enum class TypeCode : uint8_t {
  kNull = 0x00,
  kByte = 0x01,
  kInt16 = 0x02,
  kInt = 0x03,
  kInt64 = 0x04,
  kFloat = 0x05,
  kInt24 = 0x07,
  kTinyString = 0x11,
  kSmallString = 0x12,
  kString = 0x13,
  kStrings = 0x2C,
  kList = 0x31,
  kMap = 0x32,
  // Records that write a typed layout of their own (Session, Transaction, ...)
  // report kRecord; Decode never produces it.
  kRecord = 0xFF,
};

class Type {
 public:
  virtual ~Type() = default;
  virtual TypeCode Code() const = 0;
  // Appends the typed form to the end of `out`.
  virtual void Write(ByteBuffer& out) const = 0;
};

class RawType {
 public:
  virtual ~RawType() = default;
  // Appends the raw form to the end of `out`.
  virtual void WriteRaw(ByteBuffer& out) const = 0;
};

class NullableRawType : public RawType {
 public:
  // Appends the content form to the end of `out`.
  virtual void WriteRawContent(ByteBuffer& out) const = 0;
};

using TypePtr = std::unique_ptr<Type>;

// Returns the value as T when it is one, else nullptr. Handlers use it to test
// the kind of a decoded value: `if (auto* m = As<Map>(v)) ...`.
template <typename T>
const T* As(const Type* value) {
  return dynamic_cast<const T*>(value);
}
template <typename T>
const T* As(const TypePtr& value) {
  return dynamic_cast<const T*>(value.get());
}

}  // namespace halvoren::wire
