// BufferSink: runs the layout forms (layout.h) straight on a ByteBuffer
// through its own appends, holding no write position of its own. So a value
// object writes its form with the same coding as the records, and a generic
// container writes its header and size prefixes with the forms and its
// elements, in between, through their own interfaces into the same buffer.
// Records use WriteLayout (an AppendSink), which is faster per value.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/layout.h"
#include "protocol/types/base/size_prefix.h"

namespace halvoren::wire {

class BufferSink : public ByteSinkForms<BufferSink> {
 public:
  explicit BufferSink(ByteBuffer& out) : out_(out) {}

  void U8(uint8_t v) { out_.AppendU8(v); }
  void BigEndian(uint64_t bits, int n) {
    uint8_t bytes[sizeof bits];
    out_.Append(bytes, static_cast<size_t>(PutLowBytes(bytes, bits, n) - bytes));
  }
  void Bytes(std::string_view text) { out_.Append(text); }
  void SizePrefix(uint64_t size) { WriteSizeByte(size, out_); }
  // The body is written in place; its prefix is placed after it. On a throw
  // the body's bytes stay behind: the caller cuts them.
  template <typename Body>
  void Sized(Body&& body) {
    SizePrefixScope scope(out_);
    body();
    scope.Finish();
  }

 private:
  ByteBuffer& out_;
};

}  // namespace halvoren::wire
