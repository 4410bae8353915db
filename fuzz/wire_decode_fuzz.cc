// Fuzz target: Decode of wire values from data server bytes. Every value
// decoded from the front of the input is written back in its typed form;
// that encoding must decode to a value that encodes to the same bytes (the
// lenient reading of short input settles after one round).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/decode.h"
#include "utils/failure.h"

namespace {

using halvoren::wire::ByteBuffer;

bool DecodeOne(ByteBuffer& in, halvoren::wire::TypePtr& out) {
  try {
    out = halvoren::wire::Decode(in);
    return true;
  } catch (const halvoren::Failure&) {
    return false;  // an unknown type code or too deep nesting: refused, as documented
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteBuffer in(data, size);
  // A few values one after another, as a frame's payload may hold.
  for (int i = 0; i < 4 && !in.Empty(); ++i) {
    const size_t before = in.Remaining();
    halvoren::wire::TypePtr value;
    if (!DecodeOne(in, value)) return 0;
    if (in.Remaining() > before) std::abort();
    if (!value) continue;

    ByteBuffer first;
    value->Write(first);
    ByteBuffer again(first.Bytes());
    halvoren::wire::TypePtr reread;
    if (!DecodeOne(again, reread) || !reread) std::abort();
    if (!again.Empty()) std::abort();  // the whole encoding is one value
    ByteBuffer second;
    reread->Write(second);
    if (second.Bytes() != first.Bytes()) std::abort();
  }
  return 0;
}
