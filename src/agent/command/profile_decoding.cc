// Decoding of the slave's profile entries into a Data. Each entry's object is
// walked once, its known keys' values read into slots as numbers or strings
// (a later duplicate key wins; keys in the agent's own order are taken
// without a lookup), and the slots then read in the fixed order of its kind,
// so failures and the SQL text registration happen in that order.
#include "agent/command/profile_decoding.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "agent/command/profile_keys.h"
#include "utils/failure.h"
#include "utils/logger.h"
#include "utils/sql.h"

namespace halvoren::agent::command {

// The profile model's names, read here without their namespace.
using namespace ::halvoren::profile;  // NOLINT(google-build-using-namespace)

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using namespace profile_keys;  // NOLINT(google-build-using-namespace)

// The 64-bit field of a JSON number: integers as they are (so hashes beyond
// 2^53 keep every bit), fractions truncated toward zero, unsigned integers
// beyond the int64 range as its maximum. False when `value` is no number.
[[gnu::always_inline]] inline bool ToInt64(element value, int64_t& out) {
  switch (value.type()) {
    case element_type::INT64:
      out = value.get_int64().value_unsafe();
      return true;
    case element_type::UINT64:
      out = SaturateToInt64(value.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE:
      out = TruncateToInt64(value.get_double().value_unsafe());
      return true;
    default:
      return false;
  }
}

// The known keys of one entry's object. Each value is read once, as the
// object is walked, into the form its key asks for (a number, a string or
// the value as it is); the accessors then read the kind's keys in its order.
class EntryReader {
 public:
  EntryReader(size_t position, simdjson::dom::object object) : position_(position) {
    auto field = object.begin();
    const auto end = object.end();
    // While the keys come in the agent's order ("type" first, which tells
    // the rest), each is compared with the one expected next; the first
    // other key turns to looking every key up.
    const Key* expected = nullptr;
    const Key* expected_end = nullptr;
    if (field != end && IsKey(kType, field.key())) {
      Read(kType, field.value());
      ++field;
      const KeyOrder order =
          kOrders[Has(kType, numbers_) ? Low8(values_[kType].number) : uint8_t{DataEmpty}];
      expected = order.keys;
      expected_end = order.keys + order.count;
    }
    for (; field != end; ++field) {
      const std::string_view name = field.key();
      if (expected != expected_end && IsKey(*expected, name)) {
        Read(*expected++, field.value());
        continue;
      }
      expected = expected_end;
      const int key = FindKey(name);
      if (key >= 0) Read(static_cast<Key>(key), field.value());
    }
  }

  // The number under `key`; fails when it is missing or not a number.
  int64_t Number(Key key) const {
    if (!Has(key, numbers_)) Fail(key, "number");
    return values_[key].number;
  }

  // The string under `key`; fails when it is missing or not a string.
  std::string_view String(Key key) const {
    if (!Has(key, strings_)) Fail(key, "string");
    return values_[key].text;
  }

  // The value under `key` of whatever type, if there is one. REQUIRES: `key`
  // is read as it is.
  const element* Find(Key key) const { return Has(key, present_) ? &values_[key].value : nullptr; }

 private:
  static bool Has(Key key, uint32_t bits) { return (bits >> key) & 1; }

  // Takes `value` for `key` (a later duplicate replaces an earlier value).
  [[gnu::always_inline]] void Read(Key key, element value) {
    const uint32_t bit = uint32_t{1} << key;
    present_ |= bit;
    if (kNumberKeys & bit) {
      if (ToInt64(value, values_[key].number)) {
        numbers_ |= bit;
      } else {
        numbers_ &= ~bit;
      }
    } else if (kStringKeys & bit) {
      if (value.type() == element_type::STRING) {
        values_[key].text = value.get_string().value_unsafe();
        strings_ |= bit;
      } else {
        strings_ &= ~bit;
      }
    } else {
      values_[key].value = value;
    }
  }

  [[noreturn]] void Fail(Key key, const char* expected) const {
    throw Failure(fmt::format("profile entry {}: key \"{}\" is missing or not a {}", position_,
                              kKeyNames[key], expected));
  }

  // Only slots whose bit is set are ever read, so they are left
  // uninitialised rather than cleared for every entry.
  union Slot {
    Slot() {}  // NOLINT(cppcoreguidelines-pro-type-member-init): see above
    int64_t number;
    std::string_view text;
    element value;
  };

  size_t position_;
  Slot values_[kKeyCount];
  uint32_t present_ = 0;  // keys met
  uint32_t numbers_ = 0;  // keys whose last value is a number
  uint32_t strings_ = 0;  // keys whose last value is a string
};

static_assert(kKeyCount <= 32, "presence bits of EntryReader");

// The value under `key` in `object`; the last one when the key repeats.
const element* FindLast(simdjson::dom::object object, std::string_view key, element& slot) {
  bool found = false;
  for (simdjson::dom::key_value_pair field : object) {
    if (field.key == key) {
      slot = field.value;
      found = true;
    }
  }
  return found ? &slot : nullptr;
}

// Fills the entry of the placeholder `name` at `position` from a JSON string
// or number; any other value (and no value) leaves it empty.
void FillBoundParam(const element* value, std::string_view name, int64_t position,
                    BoundParam& param) {
  if (value == nullptr) return;
  switch (value->type()) {
    case element_type::STRING:
      param.SetStringValue(value->get_string().value_unsafe());
      break;
    case element_type::INT64:
      param.SetNumericValue(static_cast<double>(value->get_int64().value_unsafe()));
      break;
    case element_type::UINT64:
      param.SetNumericValue(static_cast<double>(value->get_uint64().value_unsafe()));
      break;
    case element_type::DOUBLE:
      param.SetNumericValue(value->get_double().value_unsafe());
      break;
    default:
      return;
  }
  param.Key = name;
  param.StartIndex = position;
  param.EndIndex = position + static_cast<int64_t>(name.size());
}

// Splits `text` at every ","; an empty text is one empty piece.
void SplitAtCommas(std::string_view text, std::vector<std::string_view>& pieces) {
  while (true) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
      pieces.push_back(text);
      return;
    }
    pieces.push_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
}

void ReadDBExecute(const EntryReader& reader, Data& data, RecordTextFunc record_text,
                   DBExecute& content) {
  const std::string_view query = reader.String(kQuery);
  const std::string_view format = reader.String(kFormat);
  // The values the statement ran with: positional for "format", named for
  // "pyformat"; none for any other style or any other kind of "params".
  std::optional<simdjson::dom::array> positional;
  std::optional<simdjson::dom::object> named;
  if (const element* params = reader.Find(kParams)) {
    if (format == "format" && params->type() == element_type::ARRAY) {
      positional = params->get_array().value_unsafe();
    } else if (format == "pyformat" && params->type() == element_type::OBJECT) {
      named = params->get_object().value_unsafe();
    }
  }

  DBExecuteStorage& storage = NextSqlStorage(data, query);
  const size_t placeholders = storage.bound.placeholders.size();

  if (positional) {
    auto it = positional->begin();
    const auto end = positional->end();
    for (size_t i = 0; i < placeholders && it != end; ++i, ++it) {
      const element value = *it;
      FillBoundParam(&value, storage.bound.Name(i), storage.bound.placeholders[i].index,
                     storage.bound_params[i]);
    }
  } else if (named) {
    element slot;
    for (size_t i = 0; i < placeholders; ++i) {
      const std::string_view name = storage.bound.Name(i);
      // "%(id)s" looks up "id": the name without its first two and last two
      // bytes. Shorter names have no value.
      if (name.size() < 4) continue;
      FillBoundParam(FindLast(*named, name.substr(2, name.size() - 4), slot), name,
                     storage.bound.placeholders[i].index, storage.bound_params[i]);
    }
  }

  content.QueryHash = record_text(records::TextRecordTypeSql, storage.bound.builder);
  content.DBType = Low8(reader.Number(kDb));
  content.Host = reader.String(kHost);
  content.Port = reader.Number(kPort);
  content.Method = Low8(reader.Number(kMethod));
  content.ErrorHash = reader.Number(kErrorHash);
  content.InlineParams = storage.inline_pieces;
  content.BoundParams = storage.bound_params;
}

// Reads the content of kind `id` into `out`, in place; fails for an id
// without a content.
void ReadContent(DataTypeId id, const EntryReader& reader, Data& data, RecordTextFunc record_text,
                 DataContent& out) {
  switch (id) {
    case DataError: {
      auto& content = out.emplace<Error>();
      content.ErrorType = Low16(reader.Number(kErrorType));
      content.ErrorHash = reader.Number(kErrorHash);
      return;
    }
    case DataMethod: {
      auto& content = out.emplace<Method>();
      content.NameHash = reader.Number(kNameHash);
      content.ErrorHash = reader.Number(kErrorHash);
      return;
    }
    case DataTxCall: {
      auto& content = out.emplace<ExternalCall>();
      content.Protocol = Low8(reader.Number(kProtocol));
      content.Host = reader.String(kHost);
      content.Port = reader.Number(kPort);
      content.TextHash = reader.Number(kTextHash);
      content.DescHash = reader.Number(kDescHash);
      content.ErrorHash = reader.Number(kErrorHash);
      return;
    }
    case DataSQLExec:
      ReadDBExecute(reader, data, record_text, out.emplace<DBExecute>());
      return;
    case DataSQLFetch: {
      auto& content = out.emplace<DBFetch>();
      content.Count = reader.Number(kCount);
      return;
    }
    case DataMessage: {
      auto& content = out.emplace<Message>();
      content.Message = reader.String(kMessage);
      return;
    }
    case DataDBMessage: {
      auto& content = out.emplace<DBMessage>();
      content.Message = reader.String(kMessage);
      content.MessageType = Low8(reader.Number(kMessageType));
      return;
    }
    case DataFile: {
      auto& content = out.emplace<File>();
      content.Name = reader.String(kName);
      content.Mode = Low8(reader.Number(kMode));
      return;
    }
    case DataSocket: {
      auto& content = out.emplace<Socket>();
      content.Host = reader.String(kHost);
      content.HostPort = reader.Number(kPort);
      content.LocalPort = reader.Number(kLocalPort);
      return;
    }
    default:
      throw Failure(fmt::format("unknown profile type: {}", int{id}));
  }
}

}  // namespace

namespace {

void DecodeEntries(simdjson::dom::array profiles, RecordTextFunc record_text, Data& data) {
  data.Profiles.reserve(profiles.size());
  size_t position = 0;
  for (element item : profiles) {
    simdjson::dom::object object;
    if (item.get_object().get(object) != simdjson::SUCCESS) {
      throw Failure(fmt::format("profile entry {} is not an object", position));
    }
    const EntryReader reader(position, object);
    // Built in place: a failure leaves a partial last entry, which the
    // contract of a failed call allows.
    DataType& entry = data.Profiles.emplace_back();
    const int64_t type = reader.Number(kType);
    entry.Index = reader.Number(kIndex);
    entry.ParentIndex = reader.Number(kParentIndex);
    entry.StartTime = reader.Number(kStartTime);
    entry.StartCPU = reader.Number(kStartCpu);
    entry.ElapsedTime = reader.Number(kElapsedTime);
    entry.ElapsedCPU = reader.Number(kElapsedCpu);
    ReadContent(Low8(type), reader, data, record_text, entry.Content);
    ++position;
  }
}

}  // namespace

DBExecuteStorage& NextSqlStorage(Data& data, std::string_view query) {
  DBExecuteStorage& storage = data.NextSqlStorage();
  if (!storage.scanned || storage.query != query) {
    // Not the text this storage scanned last: scan it. Until all is done
    // (an allocation can fail part-way) the results stand for no text.
    storage.scanned = false;
    utils::ParseSQLInlineParameter(query, storage.inline_text);
    utils::ParseSQLBoundParameter(query, storage.bound);
    storage.inline_pieces.clear();
    SplitAtCommas(storage.inline_text, storage.inline_pieces);
    storage.query = query;
    storage.scanned = true;
  }
  storage.bound_params.resize(storage.bound.placeholders.size());  // all empty entries
  return storage;
}

void NewData(int64_t txid, int32_t service_hash, std::optional<simdjson::dom::array> profiles,
             RecordTextFunc record_text, Data& data, utils::LogThrottle* failure_log) {
  data.Clear();
  data.Txid = txid;
  data.ServiceHash = service_hash;
  if (!profiles) return;
  try {
    DecodeEntries(*profiles, record_text, data);
  } catch (const Failure& e) {
    // Logged here, once, where the entries' failures leave the decoder.
    if (failure_log != nullptr) {
      failure_log->Log(e.what());
    } else {
      utils::Log(e.what());
    }
    throw;
  }
}

Data NewData(int64_t txid, int32_t service_hash, std::optional<simdjson::dom::array> profiles,
             RecordTextFunc record_text) {
  Data data;
  NewData(txid, service_hash, profiles, record_text, data);
  return data;
}

}  // namespace halvoren::agent::command
