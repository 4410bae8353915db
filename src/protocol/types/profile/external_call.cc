// Encodings of the external call content.
#include "protocol/types/profile/external_call.h"

#include <memory>
#include <string>

#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/profile/pack_builder.h"
#include "protocol/types/profile/raw_writer.h"

namespace halvoren::profile {

wire::Pack ExternalCall::Pack(const DataType& entry) const {
  wire::Pack pack;
  pack_builder::AddNumber(pack, entry.StartTime);
  pack_builder::AddNumber(pack, entry.StartCPU);
  pack_builder::AddNumber(pack, entry.ElapsedTime);
  pack_builder::AddNumber(pack, entry.ElapsedCPU);
  pack.Add(std::make_unique<wire::Nullable>(std::make_unique<records::OutRemoteCall>(
      records::NewOutRemoteCall(Protocol, std::string(Host), Port))));
  pack_builder::AddByte(pack, Protocol);
  pack_builder::AddNumber(pack, TextHash);
  pack_builder::AddNumber(pack, DescHash);
  pack_builder::AddNumber(pack, ErrorHash);
  return pack;
}

void ExternalCall::WritePack(const DataType& entry, wire::ByteBuffer& out) const {
  const int64_t times[] = {entry.StartTime, entry.StartCPU, entry.ElapsedTime, entry.ElapsedCPU};
  const int64_t hashes[] = {TextHash, DescHash, ErrorHash};
  size_t body = 1 + raw::RemoteCallNullableLength(Host, Port) + 2;
  for (int64_t v : times) body += raw::NumberLength(v);
  for (int64_t v : hashes) body += raw::NumberLength(v);
  raw::Batch batch;
  batch.SizePrefix(body);
  batch.U8(9);
  for (int64_t v : times) batch.Number(v);
  raw::WriteRemoteCallNullable(Protocol, Host, Port, batch, out);
  batch.Byte(Protocol);
  for (int64_t v : hashes) batch.Number(v);
  batch.Flush(out);
}

}  // namespace halvoren::profile
