// Encodings of the message content.
#include "protocol/types/profile/message.h"

#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/profile/pack_builder.h"
#include "protocol/types/profile/raw_writer.h"

namespace halvoren::profile {

wire::Pack Message::Pack(const DataType& entry) const {
  wire::Pack pack;
  pack_builder::AddNumber(pack, entry.StartTime);
  pack_builder::AddNumber(pack, entry.StartCPU);
  pack_builder::AddNumber(pack, entry.ElapsedTime);
  pack_builder::AddString(pack, Message);
  return pack;
}

void Message::WritePack(const DataType& entry, wire::ByteBuffer& out) const {
  const size_t body = 1 + raw::NumberLength(entry.StartTime) + raw::NumberLength(entry.StartCPU) +
                      raw::NumberLength(entry.ElapsedTime) + raw::StringLength(Message);
  raw::Batch batch;
  batch.SizePrefix(body);
  batch.U8(4);
  batch.Number(entry.StartTime);
  batch.Number(entry.StartCPU);
  batch.Number(entry.ElapsedTime);
  batch.SizePrefix(Message.size());
  batch.Flush(out);
  out.Append(Message);
}

}  // namespace halvoren::profile
