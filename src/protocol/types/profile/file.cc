// Encodings of the file content.
#include "protocol/types/profile/file.h"

#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/profile/pack_builder.h"
#include "protocol/types/profile/raw_writer.h"

namespace halvoren::profile {

wire::Pack File::Pack(const DataType& entry) const {
  wire::Pack pack;
  pack_builder::AddNumber(pack, entry.StartTime);
  pack_builder::AddNumber(pack, entry.StartCPU);
  pack_builder::AddByte(pack, Mode);
  pack_builder::AddString(pack, Name);
  return pack;
}

void File::WritePack(const DataType& entry, wire::ByteBuffer& out) const {
  const size_t body = 1 + raw::NumberLength(entry.StartTime) + raw::NumberLength(entry.StartCPU) +
                      2 + raw::StringLength(Name);
  raw::Batch batch;
  batch.SizePrefix(body);
  batch.U8(4);
  batch.Number(entry.StartTime);
  batch.Number(entry.StartCPU);
  batch.Byte(Mode);
  batch.SizePrefix(Name.size());
  batch.Flush(out);
  out.Append(Name);
}

}  // namespace halvoren::profile
