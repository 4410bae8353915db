// The one-pass reader of "end_transaction": each value is read as the
// on-demand iterator passes it, into the transaction record or into slots of
// the profile entry being read; an entry is built once its object ends. Any
// value this reader does not take exactly as the DOM decoders would ends the
// read with false (the caller then takes the DOM path).
#include "agent/command/one_pass_decoding.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "agent/command/profile_keys.h"

namespace halvoren::agent::command {

using namespace profile_keys;  // NOLINT(google-build-using-namespace)
namespace ondemand = simdjson::ondemand;
using simdjson::SUCCESS;

namespace {

// Eight digits are read as one little-endian word: the first digit in the
// lowest byte.
static_assert(std::endian::native == std::endian::little, "digits read as a little-endian word");

// Whether the eight bytes at `p` are all ASCII digits.
[[gnu::always_inline]] inline bool EightDigits(const char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return ((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
         0x3333333333333333;
}

// The value of eight ASCII digits at `p`, the first the most significant
// (three multiplications, each joining neighbouring pairs of places).
[[gnu::always_inline]] inline uint64_t ValueOfEightDigits(const char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  v = (v & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
  v = (v & 0x00FF00FF00FF00FF) * 6553601 >> 16;
  return (v & 0x0000FFFF0000FFFF) * 42949672960001 >> 32;
}

// The common number of a profile, read straight from its token: an integer
// of at most 18 digits (so it cannot overflow), written as JSON writes it.
// Any other token (a fraction, an exponent, more digits, a malformed one)
// returns false and is left to simdjson, which reads it in full. This saves
// the second scan of the digits that asking simdjson for the number's type
// and then for its value costs. The value stays unconsumed; the iterator
// skips it on the way to the next key.
[[gnu::always_inline]] inline bool ShortInteger(ondemand::value& value, int64_t& out) {
  const std::string_view token = value.raw_json_token();
  const char* p = token.data();
  const char* const end = p + token.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  const char* const digits = p;
  uint64_t n = 0;
  // Eight digits at a time while they last (profile times have 13).
  while (end - p >= 8 && EightDigits(p)) {
    n = n * 100000000 + ValueOfEightDigits(p);
    p += 8;
  }
  while (p != end && static_cast<unsigned char>(*p - '0') <= 9) {
    n = n * 10 + static_cast<unsigned char>(*p - '0');
    ++p;
  }
  const auto count = p - digits;
  if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
  // The token runs to the next one, white space included.
  for (; p != end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  }
  out = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return true;
}

// An integer field of the transaction: only JSON integers within its range,
// as the DOM decoder takes them.
template <typename T>
bool ReadInteger(ondemand::value& value, T& out) {
  if (int64_t n = 0; ShortInteger(value, n)) {
    if (!std::in_range<T>(n)) return false;
    out = static_cast<T>(n);
    return true;
  }
  ondemand::number number;
  if (value.get_number().get(number) != SUCCESS) return false;
  switch (number.get_number_type()) {
    case ondemand::number_type::signed_integer: {
      const int64_t n = number.get_int64();
      if (!std::in_range<T>(n)) return false;
      out = static_cast<T>(n);
      return true;
    }
    case ondemand::number_type::unsigned_integer: {
      const uint64_t n = number.get_uint64();
      if (!std::in_range<T>(n)) return false;
      out = static_cast<T>(n);
      return true;
    }
    default:
      return false;
  }
}

// Whether a number's token is written as an integer (a floating-point
// number from such a token is an integer beyond 64 bits, which the DOM path
// rewrites).
bool IntegerToken(std::string_view token) {
  for (const char c : token) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  return true;
}

// Any JSON number, as a double.
// (The type is asked first and the value then read by its own getter:
// simdjson 3.0.1's get_number() gives 0 for a fraction of more than 19
// significant digits, where get_double() reads it right.)
bool ReadDouble(ondemand::value& value, double& out) {
  const std::string_view token = value.raw_json_token();
  ondemand::number_type type;
  if (value.get_number_type().get(type) != SUCCESS) return false;
  switch (type) {
    case ondemand::number_type::signed_integer: {
      int64_t n = 0;
      if (value.get_int64().get(n) != SUCCESS) return false;
      out = static_cast<double>(n);
      return true;
    }
    case ondemand::number_type::unsigned_integer: {
      uint64_t n = 0;
      if (value.get_uint64().get(n) != SUCCESS) return false;
      out = static_cast<double>(n);
      return true;
    }
    default:
      if (IntegerToken(token)) return false;
      return value.get_double().get(out) == SUCCESS;
  }
}

// The 64-bit field of a profile entry, as the DOM decoder makes it of any
// JSON number.
bool ReadEntryNumber(ondemand::value& value, int64_t& out) {
  if (ShortInteger(value, out)) return true;
  ondemand::number_type type;
  if (value.get_number_type().get(type) != SUCCESS) return false;
  switch (type) {
    case ondemand::number_type::signed_integer:
      return value.get_int64().get(out) == SUCCESS;
    case ondemand::number_type::unsigned_integer: {
      uint64_t v = 0;
      if (value.get_uint64().get(v) != SUCCESS) return false;
      out = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max()
                : static_cast<int64_t>(v);
      return true;
    }
    default: {
      double d = 0;
      if (!ReadDouble(value, d)) return false;
      out = TruncateToInt64(d);
      return true;
    }
  }
}

bool ReadString(ondemand::value& value, std::string_view& out) {
  return value.get_string().get(out) == SUCCESS;
}

// The keys of the transaction record, in the order of ReadTransactionField.
constexpr std::string_view kTransactionKeys[] = {"txid",
                                                 "elapsed",
                                                 "elapsed_cpu",
                                                 "end_time",
                                                 "sql_count",
                                                 "sql_time",
                                                 "fetch_count",
                                                 "fetch_time",
                                                 "external_call_count",
                                                 "external_call_time",
                                                 "client_address",
                                                 "wmonid",
                                                 "user_hash",
                                                 "service_hash",
                                                 "guid",
                                                 "browser_info_hash",
                                                 "error_code"};
constexpr size_t kTransactionKeyCount = std::size(kTransactionKeys);
static_assert(kTransactionKeyCount <= 32, "presence bits of a transaction");

bool ReadTransactionField(size_t key, ondemand::value value, records::Transaction& t) {
  switch (key) {
    case 0:
      return ReadInteger(value, t.Id);
    case 1:
      return ReadInteger(value, t.Elapsed);
    case 2:
      return ReadInteger(value, t.ElapsedCpu);
    case 3:
      return ReadInteger(value, t.EndTime);
    case 4:
      return ReadInteger(value, t.SqlCount);
    case 5:
      return ReadInteger(value, t.SqlTime);
    case 6:
      return ReadInteger(value, t.FetchCount);
    case 7:
      return ReadInteger(value, t.FetchTime);
    case 8:
      return ReadInteger(value, t.ExternalCallCount);
    case 9:
      return ReadInteger(value, t.ExternalCallTime);
    case 10:
      return ReadString(value, t.ClientAddress);
    case 11:
      return ReadInteger(value, t.Wmonid);
    case 12:
      return ReadInteger(value, t.UserHash);
    case 13:
      return ReadInteger(value, t.ServiceHash);
    case 14:
      return ReadString(value, t.Guid);
    case 15:
      return ReadInteger(value, t.BrowserInfoHash);
    case 16:
      return ReadInteger(value, t.ErrorCode);
    default:
      return false;
  }
}

// The index of `key` in kTransactionKeys, or kTransactionKeyCount.
size_t FindTransactionKey(std::string_view key) {
  size_t i = 0;
  while (i < kTransactionKeyCount && kTransactionKeys[i] != key) ++i;
  return i;
}

constexpr uint32_t Bit(Key key) { return uint32_t{1} << key; }

// The keys an entry of kind `id` must have (0 for an id without a content),
// from the agent's order of its keys.
consteval std::array<uint32_t, 256> MakeRequiredKeys() {
  std::array<uint32_t, 256> required{};
  constexpr DataTypeId kWithContent[] = {DataError,     DataMethod,   DataTxCall,
                                         DataSQLExec,   DataSQLFetch, DataMessage,
                                         DataDBMessage, DataFile,     DataSocket};
  for (const DataTypeId id : kWithContent) {
    uint32_t bits = Bit(kType);
    const KeyOrder order = kOrders[id];
    for (uint8_t i = 0; i < order.count; ++i) bits |= Bit(order.keys[i]);
    required[id] = bits & ~Bit(kParams);
  }
  return required;
}
constexpr std::array<uint32_t, 256> kRequiredKeys = MakeRequiredKeys();

// The values of one entry's keys, by Key. Only the slots whose bit is set in
// `present` are ever read, so they are left uninitialised rather than
// cleared for every entry.
struct EntrySlots {  // NOLINT(cppcoreguidelines-pro-type-member-init): see above
  struct Text {
    const char* data;
    size_t size;
  };
  int64_t numbers[kKeyCount];
  Text texts[kKeyCount];
  uint32_t present = 0;

  std::string_view String(Key key) const { return {texts[key].data, texts[key].size}; }
};

// Whether the key of `field` is written exactly as the name of `key`
// (without an escape).
[[gnu::always_inline]] inline bool IsRawKey(Key key, ondemand::field& field) {
  const char* raw = field.key().raw();
  const std::string_view name = kKeyNames[key];
  // The document is padded: reading the name's length and one more byte
  // from a key's start stays within the buffer.
  return raw[name.size()] == '"' && SameShortBytes(raw, name.data(), name.size());
}

// The longest key this reader knows ("external_call_count").
constexpr size_t kLongestKey = 19;

// The key of an object member as it is written, when it has no escape and
// is at most `max` bytes long; an empty view otherwise. An escaped key never
// equals a known key this way, so it is left to the DOM path, which
// unescapes it.
std::string_view PlainKey(ondemand::field& field, size_t max) {
  const char* raw = field.key().raw();
  // The document is padded, so looking `max` bytes on from a key's start
  // stays within the buffer.
  for (size_t n = 0; n <= max; ++n) {
    if (raw[n] == '"') return {raw, n};
    if (raw[n] == '\\') return {};
  }
  return {};
}

// Calls `member(key, field)` for each member of `object` in order, the key
// as PlainKey gives it; false as soon as a member is malformed or `member`
// returns false.
template <typename Member>
bool EachMember(ondemand::object& object, Member&& member) {
  for (auto item : object) {
    if (item.error() != SUCCESS) return false;
    ondemand::field& field = item.value_unsafe();
    if (!member(PlainKey(field, kLongestKey), field)) return false;
  }
  return true;
}

}  // namespace

// The walk of one document, over the reader's buffers.
class OnePass {
 public:
  OnePass(OnePassReader& reader, profile::Data& data) : reader_(reader), data_(data) {}

  bool Document(ondemand::document& doc, records::Transaction& transaction) {
    ondemand::object root;
    if (doc.get_object().get(root) != SUCCESS) return false;
    bool seen_transaction = false;
    bool seen_profiler = false;
    const bool read = EachMember(root, [&](std::string_view key, ondemand::field& field) {
      if (key == "transaction" && !seen_transaction) {
        seen_transaction = true;
        return Transaction(field.value(), transaction);
      }
      if (key == "profiler" && !seen_profiler) {
        seen_profiler = true;
        return Profiler(field.value());
      }
      return false;
    });
    // Nothing may follow the object.
    return read && doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
  }

 private:
  static bool Transaction(ondemand::value& value, records::Transaction& transaction) {
    ondemand::object object;
    if (value.get_object().get(object) != SUCCESS) return false;
    uint32_t seen = 0;
    return EachMember(object, [&](std::string_view key, ondemand::field& field) {
      const size_t index = FindTransactionKey(key);
      if (index == kTransactionKeyCount || ((seen >> index) & 1) != 0) return false;
      seen |= uint32_t{1} << index;
      return ReadTransactionField(index, field.value(), transaction);
    });
  }

  bool Profiler(ondemand::value& value) {
    ondemand::object object;
    if (value.get_object().get(object) != SUCCESS) return false;
    bool seen_txid = false;
    bool seen_service = false;
    bool seen_profiles = false;
    return EachMember(object, [&](std::string_view key, ondemand::field& field) {
      if (key == "txid" && !seen_txid) {
        seen_txid = true;
        return ReadInteger(field.value(), data_.Txid);
      }
      if (key == "service_hash" && !seen_service) {
        seen_service = true;
        return ReadInteger(field.value(), data_.ServiceHash);
      }
      if (key == "profiles" && !seen_profiles) {
        seen_profiles = true;
        return Profiles(field.value());
      }
      return false;
    });
  }

  bool Profiles(ondemand::value& value) {
    ondemand::array array;
    if (value.get_array().get(array) != SUCCESS) return false;
    for (auto item : array) {
      if (item.error() != SUCCESS || !Entry(item.value_unsafe())) return false;
    }
    return true;
  }

  // Reads one entry's keys into slots, then builds the entry from them.
  bool Entry(ondemand::value& value) {
    ondemand::object object;
    if (value.get_object().get(object) != SUCCESS) return false;
    EntrySlots slots;
    reader_.params_shape_ = OnePassReader::ParamsShape::kNone;
    // Keys in the agent's order ("type" first, which tells the rest) are
    // each compared with the one expected next; the first other key turns
    // to looking every key up.
    static constexpr Key kFirst[] = {kType};
    const Key* expected = kFirst;
    const Key* expected_end = kFirst + 1;
    for (auto member : object) {
      if (member.error() != SUCCESS) return false;
      ondemand::field& field = member.value_unsafe();
      Key key;
      if (expected != expected_end && IsRawKey(*expected, field)) {
        key = *expected++;
      } else {
        expected = expected_end;
        const int found = FindKey(PlainKey(field, kLongestKey));
        if (found < 0) return false;
        key = static_cast<Key>(found);
      }
      if ((slots.present & Bit(key)) != 0) return false;
      slots.present |= Bit(key);
      if (!Slot(key, field.value(), slots)) return false;
      if (key == kType && expected == expected_end && slots.present == Bit(kType)) {
        const KeyOrder order = kOrders[Low8(slots.numbers[kType])];
        expected = order.keys;
        expected_end = order.keys + order.count;
      }
    }
    if ((slots.present & Bit(kType)) == 0) return false;
    const uint8_t id = Low8(slots.numbers[kType]);
    const uint32_t required = kRequiredKeys[id];
    const uint32_t allowed = id == DataSQLExec ? required | Bit(kParams) : required;
    if (required == 0 || (slots.present & required) != required ||
        (slots.present & ~allowed) != 0) {
      return false;
    }
    Build(static_cast<DataTypeId>(id), slots);
    return true;
  }

  bool Slot(Key key, ondemand::value& value, EntrySlots& slots) {
    switch (KindOfKey(key)) {
      case KeyKind::kNumber:
        return ReadEntryNumber(value, slots.numbers[key]);
      case KeyKind::kString: {
        std::string_view text;
        if (!ReadString(value, text)) return false;
        slots.texts[key] = {text.data(), text.size()};
        return true;
      }
      case KeyKind::kAny:
        return Params(value);
    }
    return false;
  }

  // "params": an array or an object of scalars, or one scalar (which binds
  // nothing).
  bool Params(ondemand::value& value) {
    reader_.param_values_.clear();
    reader_.param_names_.clear();
    ondemand::json_type type;
    if (value.type().get(type) != SUCCESS) return false;
    if (type == ondemand::json_type::array) {
      reader_.params_shape_ = OnePassReader::ParamsShape::kArray;
      ondemand::array array;
      if (value.get_array().get(array) != SUCCESS) return false;
      for (auto item : array) {
        if (item.error() != SUCCESS ||
            !Scalar(item.value_unsafe(), reader_.param_values_.emplace_back())) {
          return false;
        }
      }
      return true;
    }
    if (type == ondemand::json_type::object) {
      reader_.params_shape_ = OnePassReader::ParamsShape::kObject;
      ondemand::object object;
      if (value.get_object().get(object) != SUCCESS) return false;
      for (auto member : object) {
        ondemand::field field;
        std::string_view name;
        if (std::move(member).get(field) != SUCCESS || field.unescaped_key().get(name) != SUCCESS ||
            !Scalar(field.value(), reader_.param_values_.emplace_back())) {
          return false;
        }
        reader_.param_names_.push_back(name);
      }
      return true;
    }
    reader_.params_shape_ = OnePassReader::ParamsShape::kNone;
    OnePassReader::ParamScalar ignored;
    return Scalar(value, ignored);
  }

  // A string, a number, a boolean or null, read whole; false for anything
  // else.
  static bool Scalar(ondemand::value& value, OnePassReader::ParamScalar& out) {
    using Kind = OnePassReader::ParamScalar::Kind;
    ondemand::json_type type;
    if (value.type().get(type) != SUCCESS) return false;
    switch (type) {
      case ondemand::json_type::string:
        out.kind = Kind::kString;
        return ReadString(value, out.text);
      case ondemand::json_type::number:
        out.kind = Kind::kNumber;
        return ReadDouble(value, out.number);
      case ondemand::json_type::boolean: {
        out.kind = Kind::kOther;
        bool ignored = false;
        return value.get_bool().get(ignored) == SUCCESS;
      }
      case ondemand::json_type::null: {
        out.kind = Kind::kOther;
        bool is_null = false;
        return value.is_null().get(is_null) == SUCCESS && is_null;
      }
      default:
        return false;
    }
  }

  void Build(DataTypeId id, const EntrySlots& slots) {
    DataType& entry = data_.Profiles.emplace_back();
    entry.Index = slots.numbers[kIndex];
    entry.ParentIndex = slots.numbers[kParentIndex];
    entry.StartTime = slots.numbers[kStartTime];
    entry.StartCPU = slots.numbers[kStartCpu];
    entry.ElapsedTime = slots.numbers[kElapsedTime];
    entry.ElapsedCPU = slots.numbers[kElapsedCpu];
    const auto* n = slots.numbers;
    switch (id) {
      case DataError: {
        auto& content = entry.Content.emplace<Error>();
        content.ErrorType = Low16(n[kErrorType]);
        content.ErrorHash = n[kErrorHash];
        return;
      }
      case DataMethod: {
        auto& content = entry.Content.emplace<Method>();
        content.NameHash = n[kNameHash];
        content.ErrorHash = n[kErrorHash];
        return;
      }
      case DataTxCall: {
        auto& content = entry.Content.emplace<ExternalCall>();
        content.Protocol = Low8(n[kProtocol]);
        content.Host = slots.String(kHost);
        content.Port = n[kPort];
        content.TextHash = n[kTextHash];
        content.DescHash = n[kDescHash];
        content.ErrorHash = n[kErrorHash];
        return;
      }
      case DataSQLExec:
        BuildSql(slots, entry.Content.emplace<DBExecute>());
        return;
      case DataSQLFetch:
        entry.Content.emplace<DBFetch>().Count = n[kCount];
        return;
      case DataMessage:
        entry.Content.emplace<Message>().Message = slots.String(kMessage);
        return;
      case DataDBMessage: {
        auto& content = entry.Content.emplace<DBMessage>();
        content.Message = slots.String(kMessage);
        content.MessageType = Low8(n[kMessageType]);
        return;
      }
      case DataFile: {
        auto& content = entry.Content.emplace<File>();
        content.Name = slots.String(kName);
        content.Mode = Low8(n[kMode]);
        return;
      }
      case DataSocket: {
        auto& content = entry.Content.emplace<Socket>();
        content.Host = slots.String(kHost);
        content.HostPort = n[kPort];
        content.LocalPort = n[kLocalPort];
        return;
      }
      default:
        return;  // not reached: Entry takes only kinds with a content
    }
  }

  // Fills the placeholder `i`'s entry from `value`, as the DOM decoder does.
  static void Bind(const OnePassReader::ParamScalar& value, const DBExecuteStorage& storage,
                   size_t i, BoundParam& param) {
    using Kind = OnePassReader::ParamScalar::Kind;
    if (value.kind == Kind::kString) {
      param.SetStringValue(value.text);
    } else if (value.kind == Kind::kNumber) {
      param.SetNumericValue(value.number);
    } else {
      return;
    }
    const std::string_view name = storage.bound.Name(i);
    const int64_t position = storage.bound.placeholders[i].index;
    param.Key = name;
    param.StartIndex = position;
    param.EndIndex = position + static_cast<int64_t>(name.size());
  }

  void BuildSql(const EntrySlots& slots, DBExecute& content) {
    const std::string_view query = slots.String(kQuery);
    const std::string_view format = slots.String(kFormat);
    DBExecuteStorage& storage = NextSqlStorage(data_, query);
    const size_t placeholders = storage.bound.placeholders.size();
    const auto& values = reader_.param_values_;
    const auto& names = reader_.param_names_;
    const bool has_params = (slots.present & Bit(kParams)) != 0;
    if (has_params && format == "format" &&
        reader_.params_shape_ == OnePassReader::ParamsShape::kArray) {
      for (size_t i = 0; i < placeholders && i < values.size(); ++i) {
        Bind(values[i], storage, i, storage.bound_params[i]);
      }
    } else if (has_params && format == "pyformat" &&
               reader_.params_shape_ == OnePassReader::ParamsShape::kObject) {
      for (size_t i = 0; i < placeholders; ++i) {
        const std::string_view name = storage.bound.Name(i);
        if (name.size() < 4) continue;
        const std::string_view wanted = name.substr(2, name.size() - 4);
        // The last member of that name, as a later duplicate wins.
        for (size_t j = names.size(); j-- > 0;) {
          if (names[j] == wanted) {
            Bind(values[j], storage, i, storage.bound_params[i]);
            break;
          }
        }
      }
    }
    reader_.sql_texts_.push_back(storage.bound.builder);
    content.DBType = Low8(slots.numbers[kDb]);
    content.Host = slots.String(kHost);
    content.Port = slots.numbers[kPort];
    content.Method = Low8(slots.numbers[kMethod]);
    content.ErrorHash = slots.numbers[kErrorHash];
    content.InlineParams = storage.inline_pieces;
    content.BoundParams = storage.bound_params;
  }

  OnePassReader& reader_;
  profile::Data& data_;
};

bool OnePassReader::Read(utils::JsonText param, records::Transaction& transaction,
                         profile::Data& data) {
  transaction = records::Transaction{};
  data.Clear();
  sql_texts_.clear();
  if (!param.padded()) return false;
  const std::string_view bytes = param.bytes();
  ondemand::document doc;
  if (parser_.iterate(bytes.data(), bytes.size(), bytes.size() + simdjson::SIMDJSON_PADDING)
          .get(doc) != SUCCESS) {
    return false;
  }
  return OnePass(*this, data).Document(doc, transaction);
}

void OnePassReader::RegisterSqlTexts(profile::Data& data, RecordTextFunc record_text) const {
  size_t next = 0;
  for (DataType& entry : data.Profiles) {
    if (auto* sql = std::get_if<DBExecute>(&entry.Content)) {
      sql->QueryHash = record_text(records::TextRecordTypeSql, sql_texts_[next++]);
    }
  }
}

}  // namespace halvoren::agent::command
