// Encodings of the database contents and of the SQL parameter records.
#include "protocol/types/profile/db.h"

#include <memory>
#include <string>

#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/profile/pack_builder.h"
#include "protocol/types/profile/raw_writer.h"

namespace halvoren::profile {

namespace {

// Element 8 of an SQL execution and the second element of an inline piece.
constexpr int64_t kMinusOne = -1;

}  // namespace

void BoundParam::SetStringValue(std::string_view text) {
  text_ = text;
  number_length_ = 0;
  ParamType = BoundParamStringType;
}

void BoundParam::SetNumericValue(double number) {
  text_ = {};
  number_length_ = static_cast<uint8_t>(FormatNumberText(number, number_));
  ParamType = BoundParamNumericType;
}

size_t BoundParam::RawLength() const {
  const size_t body = 1 + raw::StringLength(Key) + raw::StringLength(Value()) + 2 +
                      raw::NumberLength(StartIndex) + raw::NumberLength(EndIndex);
  return raw::SizePrefixLength(body) + body;
}

void BoundParam::WriteRaw(wire::ByteBuffer& out) const {
  const std::string_view value = Value();
  const size_t body = 1 + raw::StringLength(Key) + raw::StringLength(value) + 2 +
                      raw::NumberLength(StartIndex) + raw::NumberLength(EndIndex);
  raw::Batch batch;
  batch.SizePrefix(body);
  batch.U8(5);
  batch.SizePrefix(Key.size());
  batch.Flush(out);
  out.Append(Key);
  batch.SizePrefix(value.size());
  batch.Flush(out);
  out.Append(value);
  batch.Byte(ParamType);
  batch.Number(StartIndex);
  batch.Number(EndIndex);
  batch.Flush(out);
}

size_t InlineBoundParam::RawLengthOf(std::string_view value) {
  const size_t body = 1 + raw::StringLength(value) + raw::NumberLength(kMinusOne);
  return raw::SizePrefixLength(body) + body;
}

void InlineBoundParam::WriteRawOf(std::string_view value, wire::ByteBuffer& out) {
  const size_t body = 1 + raw::StringLength(value) + raw::NumberLength(kMinusOne);
  raw::Batch batch;
  batch.SizePrefix(body);
  batch.U8(2);
  batch.SizePrefix(value.size());
  batch.Flush(out);
  out.Append(value);
  batch.Number(kMinusOne);
  batch.Flush(out);
}

wire::Pack DBExecute::Pack(const DataType& entry) const {
  wire::Pack pack;
  pack_builder::AddNumber(pack, entry.StartTime);
  pack_builder::AddNumber(pack, entry.StartCPU);
  pack_builder::AddNumber(pack, entry.ElapsedTime);
  pack_builder::AddNumber(pack, entry.ElapsedCPU);
  pack.Add(std::make_unique<wire::Nullable>(std::make_unique<records::OutRemoteCall>(
      records::NewOutRemoteCall(DBType, std::string(Host), Port))));
  pack_builder::AddByte(pack, Method);
  pack_builder::AddInt(pack, QueryHash);
  pack_builder::AddNumber(pack, kMinusOne);
  pack_builder::AddString(pack, "");
  wire::Pack inline_params;
  for (std::string_view piece : InlineParams) {
    inline_params.Add(std::make_unique<InlineBoundParam>(piece));
  }
  pack_builder::AddPack(pack, std::move(inline_params));
  wire::Pack bound_params;
  for (const BoundParam& param : BoundParams) {
    bound_params.Add(std::make_unique<BoundParam>(param));
  }
  pack_builder::AddPack(pack, std::move(bound_params));
  pack_builder::AddNumber(pack, ErrorHash);
  return pack;
}

void DBExecute::WritePack(const DataType& entry, wire::ByteBuffer& out) const {
  // Every length is computed first, so each size prefix is written before
  // its body and nothing is moved afterwards.
  size_t inline_body = raw::SizePrefixLength(InlineParams.size());
  for (std::string_view piece : InlineParams) inline_body += InlineBoundParam::RawLengthOf(piece);
  size_t bound_body = raw::SizePrefixLength(BoundParams.size());
  for (const BoundParam& param : BoundParams) bound_body += param.RawLength();
  const int64_t times[] = {entry.StartTime, entry.StartCPU, entry.ElapsedTime, entry.ElapsedCPU};
  size_t body = 1 + raw::RemoteCallNullableLength(Host, Port) + 2 + 5 +
                raw::NumberLength(kMinusOne) + 1 + raw::SizePrefixLength(inline_body) +
                inline_body + raw::SizePrefixLength(bound_body) + bound_body +
                raw::NumberLength(ErrorHash);
  for (int64_t v : times) body += raw::NumberLength(v);

  raw::Batch batch;
  batch.SizePrefix(body);
  batch.U8(12);
  for (int64_t v : times) batch.Number(v);
  raw::WriteRemoteCallNullable(DBType, Host, Port, batch, out);
  batch.Byte(Method);
  batch.Int(QueryHash);
  batch.Number(kMinusOne);
  batch.U8(0);  // the empty String
  batch.SizePrefix(inline_body);
  batch.SizePrefix(InlineParams.size());
  batch.Flush(out);
  for (std::string_view piece : InlineParams) InlineBoundParam::WriteRawOf(piece, out);
  batch.SizePrefix(bound_body);
  batch.SizePrefix(BoundParams.size());
  batch.Flush(out);
  for (const BoundParam& param : BoundParams) param.WriteRaw(out);
  batch.Number(ErrorHash);
  batch.Flush(out);
}

wire::Pack DBFetch::Pack(const DataType& entry) const {
  wire::Pack pack;
  for (int64_t v : {entry.StartTime, entry.StartCPU, entry.ElapsedTime, Count}) {
    pack_builder::AddNumber(pack, v);
  }
  return pack;
}

void DBFetch::WritePack(const DataType& entry, wire::ByteBuffer& out) const {
  // At most 1 + 4 * 9 bytes: a one-byte prefix, patched once known.
  raw::Batch batch;
  batch.U8(0);
  batch.U8(4);
  for (int64_t v : {entry.StartTime, entry.StartCPU, entry.ElapsedTime, Count}) batch.Number(v);
  batch.Patch(0, static_cast<uint8_t>(batch.Size() - 1));
  batch.Flush(out);
}

wire::Pack DBMessage::Pack(const DataType& entry) const {
  wire::Pack pack;
  pack_builder::AddNumber(pack, entry.StartTime);
  pack_builder::AddNumber(pack, entry.StartCPU);
  pack_builder::AddNumber(pack, entry.ElapsedTime);
  pack_builder::AddNumber(pack, entry.ElapsedCPU);
  pack_builder::AddByte(pack, MessageType);
  pack.Add(std::make_unique<wire::Nullable>(std::make_unique<wire::String>(std::string(Message))));
  pack_builder::AddNumber(pack, 0);
  return pack;
}

void DBMessage::WritePack(const DataType& entry, wire::ByteBuffer& out) const {
  const int64_t times[] = {entry.StartTime, entry.StartCPU, entry.ElapsedTime, entry.ElapsedCPU};
  // Nullable: size prefix of (01 + the text), 01, the text.
  const size_t nullable = raw::SizePrefixLength(1 + Message.size()) + 1 + Message.size();
  size_t body = 1 + 2 + nullable + raw::NumberLength(0);
  for (int64_t v : times) body += raw::NumberLength(v);
  raw::Batch batch;
  batch.SizePrefix(body);
  batch.U8(7);
  for (int64_t v : times) batch.Number(v);
  batch.Byte(MessageType);
  batch.SizePrefix(1 + Message.size());
  batch.U8(1);
  batch.Flush(out);
  out.Append(Message);
  batch.Number(0);
  batch.Flush(out);
}

}  // namespace halvoren::profile
