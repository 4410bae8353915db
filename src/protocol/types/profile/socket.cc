// Encodings of the socket content.
#include "protocol/types/profile/socket.h"

#include <charconv>
#include <string>

#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/profile/pack_builder.h"
#include "protocol/types/profile/raw_writer.h"

namespace halvoren::profile {

namespace {

constexpr std::string_view kAddr = "Socket[addr=";
constexpr std::string_view kPort = ",port=";
constexpr std::string_view kLocalPort = ",localport=";
constexpr std::string_view kEnd = "]";
// The elapsed-time slot of a socket entry always carries 7.
constexpr int64_t kSocketConstant = 7;

// The decimal text of an int64 ("-" included), in a buffer of its own.
struct Decimal {
  explicit Decimal(int64_t v)
      : length(std::to_chars(digits, digits + sizeof(digits), v).ptr - digits) {}
  std::string_view View() const { return {digits, static_cast<size_t>(length)}; }
  char digits[20];
  std::ptrdiff_t length;
};

}  // namespace

std::string Socket::Text() const {
  const Decimal host_port(HostPort);
  const Decimal local_port(LocalPort);
  std::string text;
  text.reserve(kAddr.size() + Host.size() + kPort.size() + 20 + kLocalPort.size() + 20 + 1);
  text.append(kAddr).append(Host).append(kPort).append(host_port.View());
  text.append(kLocalPort).append(local_port.View()).append(kEnd);
  return text;
}

wire::Pack Socket::Pack(const DataType& entry) const {
  wire::Pack pack;
  pack_builder::AddNumber(pack, entry.StartTime);
  pack_builder::AddNumber(pack, entry.StartCPU);
  pack_builder::AddNumber(pack, kSocketConstant);
  pack_builder::AddString(pack, Text());
  return pack;
}

void Socket::WritePack(const DataType& entry, wire::ByteBuffer& out) const {
  const Decimal host_port(HostPort);
  const Decimal local_port(LocalPort);
  const std::string_view pieces[] = {
      kAddr, Host, kPort, host_port.View(), kLocalPort, local_port.View(), kEnd};
  size_t text_length = 0;
  for (std::string_view piece : pieces) text_length += piece.size();
  const size_t body = 1 + raw::NumberLength(entry.StartTime) + raw::NumberLength(entry.StartCPU) +
                      raw::NumberLength(kSocketConstant) + raw::SizePrefixLength(text_length) +
                      text_length;
  raw::Batch batch;
  batch.SizePrefix(body);
  batch.U8(4);
  batch.Number(entry.StartTime);
  batch.Number(entry.StartCPU);
  batch.Number(kSocketConstant);
  batch.SizePrefix(text_length);
  batch.Flush(out);
  for (std::string_view piece : pieces) out.Append(piece);
}

}  // namespace halvoren::profile
