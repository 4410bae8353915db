// Encodings of the profile entry and of the profile data record.
#include "protocol/types/profile/abstract.h"

#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/profile/raw_writer.h"

namespace halvoren::profile {

namespace {

// The record kind of profile data.
constexpr uint32_t kDataRecordKind = 7;

}  // namespace

DataTypeId DataType::Type() const {
  return std::visit([](const auto& content) { return content.Type(); }, Content);
}

wire::Pack DataType::ContentPack() const {
  return std::visit([this](const auto& content) { return content.Pack(*this); }, Content);
}

void DataType::WriteRaw(wire::ByteBuffer& out) const {
  wire::SizePrefixScope scope(out);
  raw::Batch batch;
  batch.U8(3);
  batch.Byte(Type());
  // The index Pack is at most 1 + 2 * 9 bytes: a one-byte prefix.
  batch.U8(static_cast<uint8_t>(1 + raw::NumberLength(Index) + raw::NumberLength(ParentIndex)));
  batch.U8(2);
  batch.Number(Index);
  batch.Number(ParentIndex);
  batch.Flush(out);
  std::visit([this, &out](const auto& content) { content.WritePack(*this, out); }, Content);
  scope.Finish();
}

void Data::WriteRaw(wire::ByteBuffer& out) const {
  out.AppendU32(kDataRecordKind);
  out.AppendU8(3);
  wire::Int64::WriteRawOf(Txid, out);
  wire::Int::WriteRawOf(ServiceHash, out);
  wire::SizePrefixScope scope(out);
  wire::WriteSizeByte(Profiles.size(), out);
  for (const DataType& entry : Profiles) entry.WriteRaw(out);
  scope.Finish();
}

Data& Data::operator=(Data&& other) noexcept {
  Txid = std::exchange(other.Txid, 0);
  ServiceHash = std::exchange(other.ServiceHash, 0);
  Profiles = std::move(other.Profiles);
  other.Profiles.clear();
  // Moving a deque keeps its elements in place, so the moved entries' views
  // into them stay valid.
  sql_storage_ = std::move(other.sql_storage_);
  other.sql_storage_.clear();
  sql_storage_used_ = std::exchange(other.sql_storage_used_, 0);
  return *this;
}

void Data::Clear() {
  Txid = 0;
  ServiceHash = 0;
  Profiles.clear();
  sql_storage_used_ = 0;
}

DBExecuteStorage& Data::NextSqlStorage() {
  if (sql_storage_used_ == sql_storage_.size()) sql_storage_.emplace_back();
  DBExecuteStorage& storage = sql_storage_[sql_storage_used_++];
  storage.inline_text.clear();
  storage.inline_pieces.clear();
  storage.bound_params.clear();
  return storage;
}

}  // namespace halvoren::profile
