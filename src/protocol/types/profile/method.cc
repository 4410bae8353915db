// Encodings of the method content.
#include "protocol/types/profile/method.h"

#include "protocol/types/base/scalars.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/profile/pack_builder.h"
#include "protocol/types/profile/raw_writer.h"

namespace halvoren::profile {

wire::Pack Method::Pack(const DataType& entry) const {
  wire::Pack pack;
  for (int64_t v : {entry.StartTime, entry.StartCPU, entry.ElapsedTime, entry.ElapsedCPU, NameHash,
                    ErrorHash, int64_t{0}}) {
    pack_builder::AddNumber(pack, v);
  }
  return pack;
}

void Method::WritePack(const DataType& entry, wire::ByteBuffer& out) const {
  // At most 1 + 7 * 9 bytes: a one-byte prefix, patched once known.
  raw::Batch batch;
  batch.U8(0);
  batch.U8(7);
  for (int64_t v : {entry.StartTime, entry.StartCPU, entry.ElapsedTime, entry.ElapsedCPU, NameHash,
                    ErrorHash, int64_t{0}}) {
    batch.Number(v);
  }
  batch.Patch(0, static_cast<uint8_t>(batch.Size() - 1));
  batch.Flush(out);
}

}  // namespace halvoren::profile
