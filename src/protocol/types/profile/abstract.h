// The profile data record of one transaction (Data) and its entries
// (DataType): a header of six numbers and a typed content (DataContent).
// NewData (agent/command/profile_decoding.h) builds a Data from the slave's
// JSON; WriteRaw encodes it as record kind 7.
//
// Texts inside a Data are views: into the parsed JSON document that NewData
// read, and into buffers the Data itself owns. A Data is encoded and dropped
// (or reused) before that document is parsed over again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/base/type.h"
#include "protocol/types/profile/data_type_id.h"
#include "protocol/types/profile/db.h"
#include "protocol/types/profile/entry_header.h"
#include "protocol/types/profile/error.h"
#include "protocol/types/profile/external_call.h"
#include "protocol/types/profile/file.h"
#include "protocol/types/profile/message.h"
#include "protocol/types/profile/method.h"
#include "protocol/types/profile/socket.h"

namespace halvoren::profile {

// The kind-specific part of an entry. Every alternative offers Type() (its
// DataTypeId) and Layout(sink, entry) (the layout of its Pack, with the
// header fields it needs). Held by value: an entry costs no allocation.
using DataContent =
    std::variant<Method, DBExecute, DBFetch, ExternalCall, Message, DBMessage, File, Socket, Error>;

// One profile entry: the header (Index, ParentIndex, StartTime, StartCPU,
// ElapsedTime, ElapsedCPU) and the content.
class DataType final : public EntryHeader, public wire::RawType {
 public:
  // User-provided, so that a value-initialised entry (emplace_back()) is set
  // member by member from their initialisers rather than first zeroed whole,
  // which costs a block store per entry on the decoding path.
  DataType() {}  // NOLINT(modernize-use-equals-default)

  DataContent Content;

  // The content's Type().
  DataTypeId Type() const;
  // The content's Pack for this entry, as a value.
  wire::Pack ContentPack() const;
  // The raw form: a Pack of Byte Type(), Pack(Number Index, Number
  // ParentIndex) and the content's Pack for this entry.
  template <typename Sink>
  void Layout(Sink& s) const {
    std::visit(
        [&](const auto& content) {
          s.Pack(3, [&] {
            s.Byte(content.Type());
            s.Pack(2, [&] {
              s.Number(Index);
              s.Number(ParentIndex);
            });
            content.Layout(s, *this);
          });
        },
        Content);
  }
  void WriteRaw(wire::ByteBuffer& out) const override;
};

// The profile data record. Move-only: SQL entries point into storage that the
// record owns (which stays in place when the record moves).
class Data final : public wire::RawType {
 public:
  // The record kind of profile data.
  static constexpr uint32_t kDataRecordKind = 7;

  Data() = default;
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
  // The moved-from record is left empty and reusable.
  Data(Data&& other) noexcept { *this = std::move(other); }
  Data& operator=(Data&& other) noexcept;

  int64_t Txid = 0;
  int32_t ServiceHash = 0;
  std::vector<DataType> Profiles;

  // 00 00 00 07, then the content of a Pack of three elements: Int64 Txid,
  // Int ServiceHash, a Pack of every entry's raw form in order.
  template <typename Sink>
  void Layout(Sink& s) const {
    s.Kind(kDataRecordKind);
    s.PackContent(3, [&] {
      s.Int64(Txid);
      s.Int(ServiceHash);
      s.Pack(Profiles.size(), [&] {
        for (const DataType& entry : Profiles) entry.Layout(s);
      });
    });
  }
  void WriteRaw(wire::ByteBuffer& out) const override;

  // Empties the record for another NewData; buffers keep their capacity.
  void Clear();
  // The storage for the next SQL entry: its bound parameters cleared, the
  // scans of the text it last held kept (see DBExecuteStorage). References
  // stay valid until Clear() or the record's end, also across moves.
  DBExecuteStorage& NextSqlStorage();

 private:
  std::deque<DBExecuteStorage> sql_storage_;
  size_t sql_storage_used_ = 0;
};

}  // namespace halvoren::profile
