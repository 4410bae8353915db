/*
 * Writes the one form the value holds; a byte buffer's unread bytes are appended before it is
 * cleared.
 */
#include "protocol/request_value.h"

namespace halvoren::protocol {

void RequestValue::WriteTo(wire::ByteBuffer& out) const {
  if (typed_ != nullptr) {
    typed_->Write(out);
  } else if (raw_ != nullptr) {
    raw_->WriteRaw(out);
  } else if (bytes_ != nullptr) {
    out.Append(bytes_->Unread());
    bytes_->Clear();
  }
}

}  // namespace halvoren::protocol
