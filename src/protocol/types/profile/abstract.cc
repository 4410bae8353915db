// Encodings of the profile entry and of the profile data record.
#include "protocol/types/profile/abstract.h"

#include "protocol/types/base/layout.h"
#include "protocol/types/base/value_sink.h"

namespace halvoren::profile {

DataTypeId DataType::Type() const {
  return std::visit([](const auto& content) { return content.Type(); }, Content);
}

wire::Pack DataType::ContentPack() const {
  return std::visit(
      [this](const auto& content) {
        return wire::PackOf([&](auto& s) { content.Layout(s, *this); });
      },
      Content);
}

void DataType::WriteRaw(wire::ByteBuffer& out) const {
  wire::WriteLayout(out, [this](auto& s) { Layout(s); });
}

void Data::WriteRaw(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { Layout(s); });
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
  storage.bound_params.clear();
  return storage;
}

}  // namespace halvoren::profile
