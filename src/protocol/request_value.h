// RequestValue: the value a request carries, as one of the three things the
// data server accepts: a Type (sent in its typed form), a RawType (its raw
// form) or a byte buffer whose unread bytes are sent as they are. The form is
// chosen from the static type wherever it is concrete; only a pointer to one
// of the interfaces is looked at at run time. Non-owning: the value must
// outlive the (synchronous) building of the request frame.
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>

#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/type.h"

namespace halvoren::protocol {

class RequestValue {
 public:
  // No value at all: building a request from it fails.
  RequestValue(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)

  // A Type's typed form takes precedence for kinds that are also RawTypes.
  template <typename T>
  RequestValue(const T* value) {  // NOLINT(google-explicit-constructor)
    static_assert(std::derived_from<T, wire::Type> || std::derived_from<T, wire::RawType>,
                  "a request value is a Type, a RawType or a ByteBuffer");
    if constexpr (std::derived_from<T, wire::Type>) {
      typed_ = value;
    } else if constexpr (std::is_abstract_v<T>) {
      // Only the interface is known here: a record may be both.
      typed_ = dynamic_cast<const wire::Type*>(value);
      if (typed_ == nullptr) raw_ = value;
    } else {
      raw_ = value;
    }
  }

  // The unread bytes of the buffer, which is left empty once written.
  RequestValue(wire::ByteBuffer* bytes) : bytes_(bytes) {}  // NOLINT(google-explicit-constructor)

  bool Empty() const { return typed_ == nullptr && raw_ == nullptr && bytes_ == nullptr; }

  // Appends the value in its form. REQUIRES: !Empty(); a byte buffer value
  // is not `out` itself.
  void WriteTo(wire::ByteBuffer& out) const;

 private:
  const wire::Type* typed_ = nullptr;
  const wire::RawType* raw_ = nullptr;
  wire::ByteBuffer* bytes_ = nullptr;
};

// Whether a value of type V can be passed by reference as a request value.
template <typename V>
concept RequestValueKind = std::derived_from<V, wire::Type> ||
                           std::derived_from<V, wire::RawType> || std::same_as<V, wire::ByteBuffer>;

}  // namespace halvoren::protocol
