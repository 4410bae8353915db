// Raw lengths and the remote call description of the profile encodings.
#include "protocol/types/profile/raw_writer.h"

#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"

namespace halvoren::profile::raw {

size_t SizePrefixLength(uint64_t size) {
  if (size < 128) return 1;
  uint8_t buf[wire::kMaxSizePrefixLength];
  return wire::EncodeSizePrefix(size, buf);
}

void Batch::WideSizePrefix(uint64_t size) {
  uint8_t buf[wire::kMaxSizePrefixLength];
  const size_t length = wire::EncodeSizePrefix(size, buf);
  for (size_t i = 0; i < length; ++i) bytes_[size_++] = buf[i];
}

namespace {

// The content of the remote call is a Pack body of six entries: Byte, a
// Nullable holding a Pack body of host and port, and four Number zeros.
size_t AddressBodyLength(std::string_view host, int64_t port) {
  return 1 + StringLength(host) + NumberLength(port);
}
size_t CallBodyLength(size_t address_body) {
  const size_t address_raw = SizePrefixLength(1 + address_body) + 1 + address_body;
  return 1 + 2 + address_raw + 4 * 2;
}

}  // namespace

size_t RemoteCallNullableLength(std::string_view host, int64_t port) {
  const size_t call_body = CallBodyLength(AddressBodyLength(host, port));
  return SizePrefixLength(1 + call_body) + 1 + call_body;
}

void WriteRemoteCallNullable(records::OutRemoteCallType call_type, std::string_view host,
                             int64_t port, Batch& batch, wire::ByteBuffer& out) {
  const size_t address_body = AddressBodyLength(host, port);
  batch.SizePrefix(1 + CallBodyLength(address_body));
  batch.U8(1);  // present
  batch.U8(6);
  batch.Byte(call_type);
  batch.SizePrefix(1 + address_body);
  batch.U8(1);  // present
  batch.U8(2);
  batch.SizePrefix(host.size());
  batch.Flush(out);
  out.Append(host);
  batch.Number(port);
  for (int i = 0; i < 4; ++i) batch.Number(0);
}

void WriteRemoteCallNullable(records::OutRemoteCallType call_type, std::string_view host,
                             int64_t port, wire::ByteBuffer& out) {
  Batch batch;
  WriteRemoteCallNullable(call_type, host, port, batch, out);
  batch.Flush(out);
}

}  // namespace halvoren::profile::raw
