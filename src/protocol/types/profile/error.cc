// Encodings of the error content.
#include "protocol/types/profile/error.h"

#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/profile/pack_builder.h"
#include "protocol/types/profile/raw_writer.h"

namespace halvoren::profile {

wire::Pack Error::Pack(const DataType& entry) const {
  wire::Pack error;
  pack_builder::AddInt16(error, ErrorType);
  pack_builder::AddNumber(error, ErrorHash);
  wire::Pack pack;
  pack_builder::AddNumber(pack, entry.StartTime);
  pack_builder::AddNumber(pack, entry.StartCPU);
  pack_builder::AddPack(pack, std::move(error));
  return pack;
}

void Error::WritePack(const DataType& entry, wire::ByteBuffer& out) const {
  // Every size is below 128: one-byte prefixes, patched once known.
  raw::Batch batch;
  batch.U8(0);
  batch.U8(3);
  batch.Number(entry.StartTime);
  batch.Number(entry.StartCPU);
  const size_t inner = batch.Size();
  batch.U8(0);
  batch.U8(2);
  batch.Int16(ErrorType);
  batch.Number(ErrorHash);
  batch.Patch(inner, static_cast<uint8_t>(batch.Size() - inner - 1));
  batch.Patch(0, static_cast<uint8_t>(batch.Size() - 1));
  batch.Flush(out);
}

}  // namespace halvoren::profile
