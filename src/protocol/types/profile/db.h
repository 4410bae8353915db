// Database contents of profile entries: an SQL execution (DBExecute) with its
// bound parameters (BoundParam) and inline literals (InlineBoundParam), a
// fetch of result rows (DBFetch) and a message of the database driver
// (DBMessage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/type.h"
#include "protocol/types/out_remote_call.h"
#include "protocol/types/profile/data_type_id.h"
#include "protocol/types/profile/entry_header.h"
#include "protocol/types/profile/number_text.h"
#include "utils/sql.h"

namespace halvoren::profile {

using ParamType = uint8_t;

inline constexpr ParamType BoundParamEmptyType = 0;
inline constexpr ParamType BoundParamStringType = 1;
inline constexpr ParamType BoundParamNumericType = 2;

// One bound parameter of an SQL execution. A default-constructed one is the
// empty entry (all fields zero or empty).
class BoundParam final : public wire::RawType {
 public:
  std::string_view Key;  // not owned: the name as the bound scan found it
  profile::ParamType ParamType = BoundParamEmptyType;
  int64_t StartIndex = 0;
  int64_t EndIndex = 0;

  // The value's text: a JSON string as it came, or a number's text.
  std::string_view Value() const {
    return number_length_ > 0 ? std::string_view(number_, number_length_) : text_;
  }
  // Makes the value the string `text` (not owned) with ParamType 1.
  void SetStringValue(std::string_view text);
  // Makes the value the text of `number` (FormatNumberText, held inside this
  // object) with ParamType 2.
  void SetNumericValue(double number);

  // The raw form: a Pack of String Key, String Value(), Byte ParamType,
  // Number StartIndex, Number EndIndex.
  template <typename Sink>
  void Layout(Sink& s) const {
    s.Pack(5, [&] {
      s.String(Key);
      s.String(Value());
      s.Byte(ParamType);
      s.Number(StartIndex);
      s.Number(EndIndex);
    });
  }
  void WriteRaw(wire::ByteBuffer& out) const override;

 private:
  std::string_view text_;
  char number_[kNumberTextCapacity] = {};
  uint8_t number_length_ = 0;
};

// One piece of the inline literals of an SQL execution; exists only while the
// entry is written.
class InlineBoundParam final : public wire::RawType {
 public:
  InlineBoundParam() = default;
  explicit InlineBoundParam(std::string_view text) : value(text) {}
  std::string_view value;

  // The raw form: a Pack of String `value` and Number -1.
  template <typename Sink>
  static void LayoutOf(Sink& s, std::string_view value) {
    s.Pack(2, [&] {
      s.String(value);
      s.Number(-1);
    });
  }
  void WriteRaw(wire::ByteBuffer& out) const override;
};

// An SQL execution (DataSQLExec). The texts and lists are not owned: NewData
// points them into the Data that holds the entry (see DBExecuteStorage).
struct DBExecute {
  records::OutRemoteCallType DBType = records::OutRemoteCallTypeNone;
  std::string_view Host;
  int64_t Port = 0;
  uint8_t Method = 0;
  int32_t QueryHash = 0;  // hash of the registered (normalized) SQL text
  int64_t ErrorHash = 0;
  std::span<const std::string_view> InlineParams;
  std::span<const BoundParam> BoundParams;

  DataTypeId Type() const { return DataSQLExec; }
  // The content's Pack, 12 elements: Numbers StartTime, StartCPU,
  // ElapsedTime, ElapsedCPU; Nullable of NewOutRemoteCall(DBType, Host,
  // Port); Byte Method; Int QueryHash; Number -1; String ""; Pack of an
  // InlineBoundParam per piece of InlineParams; Pack of BoundParams; Number
  // ErrorHash.
  template <typename Sink>
  void Layout(Sink& s, const EntryHeader& entry) const {
    RemoteCallContentPack(s, entry, DBType, Host, Port, 7, [&] {
      s.Byte(Method);
      s.Int(QueryHash);
      s.Number(-1);
      s.String("");
      s.Pack(InlineParams.size(), [&] {
        for (std::string_view piece : InlineParams) InlineBoundParam::LayoutOf(s, piece);
      });
      s.Pack(BoundParams.size(), [&] {
        for (const BoundParam& param : BoundParams) param.Layout(s);
      });
      s.Number(ErrorHash);
    });
  }
};

// What one SQL entry's views point into: the scanners' outputs and the lists
// built from them. A Data keeps one per SQL entry and reuses them from one
// NewData to the next, so their buffers keep their capacity.
//
// The scans depend on the SQL text alone, and an application's transactions
// mostly repeat the same statements in the same order: the storage keeps the
// text it scanned last (`query`), and the scans' results (`bound`,
// `inline_text`, `inline_pieces`) stand for as long as the next text is the
// same. The bound values change with every execution.
struct DBExecuteStorage {
  std::string query;     // the text the results below were scanned from
  bool scanned = false;  // whether they are all there for `query`
  utils::SQLBoundParameters bound;
  std::string inline_text;
  std::vector<std::string_view> inline_pieces;
  std::vector<BoundParam> bound_params;
};

// A fetch of result rows (DataSQLFetch).
struct DBFetch {
  int64_t Count = 0;

  DataTypeId Type() const { return DataSQLFetch; }
  // The content's Pack: Numbers StartTime, StartCPU, ElapsedTime, Count (no
  // ElapsedCPU).
  template <typename Sink>
  void Layout(Sink& s, const EntryHeader& entry) const {
    ContentPack(s, entry, Opening::kStartElapsed, 1, [&] { s.Number(Count); });
  }
};

// A message of the database driver (DataDBMessage).
struct DBMessage {
  std::string_view Message;  // not owned: see Data
  uint8_t MessageType = 0;

  DataTypeId Type() const { return DataDBMessage; }
  // The content's Pack: Numbers StartTime, StartCPU, ElapsedTime,
  // ElapsedCPU; Byte MessageType; Nullable (always present) of String
  // Message; Number 0.
  template <typename Sink>
  void Layout(Sink& s, const EntryHeader& entry) const {
    ContentPack(s, entry, Opening::kStartElapsedCpu, 3, [&] {
      s.Byte(MessageType);
      s.Nullable([&] { s.StringContent(Message); });
      s.Number(0);
    });
  }
};

}  // namespace halvoren::profile
