// The one-pass reader of "end_transaction": the document is walked straight
// from its bytes with a JsonScanner, in the shape the agent writes it. Each
// value is read as it passes, into the transaction record or into slots of
// the profile entry being read; an entry is built once its object ends. Any
// value this reader does not take exactly as the DOM decoders would ends the
// read with false (the caller then takes the DOM path).
#include "agent/command/one_pass_decoding.h"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "agent/command/profile_keys.h"
#include "utils/json_fields.h"

namespace halvoren::agent::command {

using namespace profile_keys;  // NOLINT(google-build-using-namespace)
using utils::JsonNumber;
using utils::JsonScanner;

static_assert(simdjson::SIMDJSON_PADDING >= JsonScanner::kPadding,
              "a padded parameter leaves the scanner the bytes it may read past the end");

namespace {

// An integer field of the transaction or the profiler: only JSON integers
// within its range, as the DOM decoder takes them.
template <typename T>
bool ReadInteger(JsonScanner& scanner, T& out) {
  JsonNumber n;
  if (!scanner.Number(n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::kInt64:
      if (!std::in_range<T>(n.int64)) return false;
      out = static_cast<T>(n.int64);
      return true;
    case JsonNumber::Kind::kUint64:
      if (!std::in_range<T>(n.uint64)) return false;
      out = static_cast<T>(n.uint64);
      return true;
    case JsonNumber::Kind::kDouble:
      return false;
  }
  return false;
}

// The 64-bit field of a profile entry, as the DOM decoder makes it of any
// JSON number.
[[gnu::always_inline]] inline bool ReadEntryNumber(JsonScanner& scanner, int64_t& out) {
  JsonNumber n;
  if (!scanner.Number(n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::kInt64:
      out = n.int64;
      return true;
    case JsonNumber::Kind::kUint64:
      out = SaturateToInt64(n.uint64);
      return true;
    case JsonNumber::Kind::kDouble:
      out = TruncateToInt64(n.real);
      return true;
  }
  return false;
}

double AsDouble(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::kInt64:
      return static_cast<double>(n.int64);
    case JsonNumber::Kind::kUint64:
      return static_cast<double>(n.uint64);
    case JsonNumber::Kind::kDouble:
      return n.real;
  }
  return 0;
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

bool ReadTransactionField(size_t key, JsonScanner& s, records::Transaction& t) {
  switch (key) {
    case 0:
      return ReadInteger(s, t.Id);
    case 1:
      return ReadInteger(s, t.Elapsed);
    case 2:
      return ReadInteger(s, t.ElapsedCpu);
    case 3:
      return ReadInteger(s, t.EndTime);
    case 4:
      return ReadInteger(s, t.SqlCount);
    case 5:
      return ReadInteger(s, t.SqlTime);
    case 6:
      return ReadInteger(s, t.FetchCount);
    case 7:
      return ReadInteger(s, t.FetchTime);
    case 8:
      return ReadInteger(s, t.ExternalCallCount);
    case 9:
      return ReadInteger(s, t.ExternalCallTime);
    case 10:
      return s.String(t.ClientAddress);
    case 11:
      return ReadInteger(s, t.Wmonid);
    case 12:
      return ReadInteger(s, t.UserHash);
    case 13:
      return ReadInteger(s, t.ServiceHash);
    case 14:
      return s.String(t.Guid);
    case 15:
      return ReadInteger(s, t.BrowserInfoHash);
    case 16:
      return ReadInteger(s, t.ErrorCode);
    default:
      return false;
  }
}

// Whether `key` equals one of `names` when ASCII letter case is ignored: the
// DOM decoder of a record's table fills that field with its value.
bool FoldsToAnyOf(std::string_view key, std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    if (utils::EqualsIgnoringAsciiCase(name, key)) return true;
  }
  return false;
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

// The keys an entry of kind `id` reads: its required keys, and "params" for
// an SQL execution. The DOM decoder never looks at any other key, so its
// value is only checked, not read.
constexpr uint32_t ReadKeys(uint8_t id) {
  return id == DataSQLExec ? kRequiredKeys[id] | Bit(kParams) : kRequiredKeys[id];
}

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

// Each key of an entry as the agent writes it, with its colon.
consteval std::array<JsonScanner::Key, kKeyCount> MakeMemberKeys() {
  std::array<JsonScanner::Key, kKeyCount> keys{};
  for (uint8_t key = 0; key < kKeyCount; ++key) keys[key] = JsonScanner::MakeKey(kKeyNames[key]);
  return keys;
}
constexpr std::array<JsonScanner::Key, kKeyCount> kMemberKeys = MakeMemberKeys();

// Whether the document's first key is followed by ": ", as Python's
// json.dumps writes every key by default (else, most likely, none is).
bool Spaced(std::string_view bytes) {
  const size_t colon = bytes.find("\":");
  return colon != std::string_view::npos && colon + 2 < bytes.size() && bytes[colon + 2] == ' ';
}

// The most values of one entry's "params" this reader keeps; a longer list
// is left to the DOM path, so the memory a document makes this reader hold
// stays bounded by its entries.
constexpr size_t kMaxParams = 4096;

}  // namespace

// The walk of one document, over the reader's buffers. kSpaced: the
// document has a space after each ',' and ':' (Python's json.dumps by
// default), taken with them; either walk reads any white space, this only
// decides which layout is read without a second try.
template <bool kSpaced>
class OnePass {
 public:
  OnePass(OnePassReader& reader, profile::Data& data, std::string_view text)
      : reader_(reader), data_(data), s_(text, reader.strings_) {}

  bool Document(records::Transaction& transaction) {
    static constexpr std::string_view kKeys[] = {"transaction", "profiler"};
    return Table(kKeys,
                 [&](size_t key) { return key == 0 ? Transaction(transaction) : Profiler(); }) &&
           s_.AtEnd();
  }

 private:
  // An object read as the DOM decoder of a record's table reads it: each
  // member whose key is one of `keys` goes to `member(index)`, at most once
  // (a key twice is left to the DOM path); a null value is skipped, as the
  // DOM skips it; any other key's value is checked and skipped (unless the
  // key matches a known one ignoring letter case, which the DOM would fill).
  // Keys in the order of `keys` are compared without a lookup.
  template <size_t N, typename Member>
  bool Table(const std::string_view (&keys)[N], Member&& member) {
    static_assert(N <= 32, "presence bits of a table");
    if (!s_.Take('{')) return false;
    if (s_.Take('}')) return true;
    uint32_t seen = 0;
    size_t next = 0;
    do {
      size_t index = 0;
      if (next < N && s_.TakeName(keys[next])) {
        index = next;
      } else {
        std::string_view key;
        if (!s_.String(key)) return false;
        while (index < N && keys[index] != key) ++index;
        if (index == N && FoldsToAnyOf(key, keys)) return false;
      }
      if (!Separator(':')) return false;
      if (index == N) {
        if (!s_.SkipValue()) return false;
        continue;
      }
      if (s_.Null()) continue;
      const uint32_t bit = uint32_t{1} << index;
      if ((seen & bit) != 0) return false;
      seen |= bit;
      next = index + 1;
      if (!member(index)) return false;
    } while (Separator(','));
    return s_.Take('}');
  }

  bool Transaction(records::Transaction& transaction) {
    return Table(kTransactionKeys,
                 [&](size_t key) { return ReadTransactionField(key, s_, transaction); });
  }

  bool Profiler() {
    static constexpr std::string_view kKeys[] = {"txid", "service_hash", "profiles"};
    return Table(kKeys, [&](size_t key) {
      switch (key) {
        case 0:
          return ReadInteger(s_, data_.Txid);
        case 1:
          return ReadInteger(s_, data_.ServiceHash);
        default:
          return Profiles();
      }
    });
  }

  bool Profiles() {
    if (!s_.Take('[')) return false;
    if (s_.Take(']')) return true;
    do {
      if (!Entry()) return false;
    } while (Separator(','));
    return s_.Take(']');
  }

  // Reads one entry's keys into slots, then builds the entry from them.
  bool Entry() {
    if (!s_.Take('{')) return false;
    EntrySlots slots;
    reader_.params_shape_ = OnePassReader::ParamsShape::kNone;
    // Keys in the agent's order ("type" first, which tells the rest) are
    // each compared with the one expected next; the first other key turns
    // to looking every key up.
    static constexpr Key kFirst[] = {kType};
    const Key* expected = kFirst;
    const Key* expected_end = kFirst + 1;
    // Until "type" is known, every known key is read as its kind.
    uint32_t read = ~uint32_t{0};
    if (!s_.Take('}')) {
      do {
        int key = 0;
        if (expected != expected_end && MemberKey(kMemberKeys[*expected])) {
          key = *expected++;
        } else {
          expected = expected_end;
          std::string_view name;
          if (!s_.String(name) || !Separator(':')) return false;
          key = FindKey(name);
        }
        if (key < 0 || (read & Bit(static_cast<Key>(key))) == 0) {
          if (!s_.SkipValue()) return false;
          continue;
        }
        const uint32_t bit = Bit(static_cast<Key>(key));
        if ((slots.present & bit) != 0) return false;
        slots.present |= bit;
        if (!Slot(static_cast<Key>(key), slots)) return false;
        if (key == kType) {
          const uint8_t id = Low8(slots.numbers[kType]);
          read = ReadKeys(id);
          if (read == 0) return false;  // a kind without a content
          if (slots.present == Bit(kType)) {
            const KeyOrder order = kOrders[id];
            expected = order.keys;
            expected_end = order.keys + order.count;
          }
        }
      } while (Separator(','));
      if (!s_.Take('}')) return false;
    }
    if ((slots.present & Bit(kType)) == 0) return false;
    const uint8_t id = Low8(slots.numbers[kType]);
    const uint32_t required = kRequiredKeys[id];
    if ((slots.present & required) != required) return false;
    Build(static_cast<DataTypeId>(id), slots);
    return true;
  }

  [[gnu::always_inline]] bool Slot(Key key, EntrySlots& slots) {
    if ((kNumberKeys & Bit(key)) != 0) return ReadEntryNumber(s_, slots.numbers[key]);
    if ((kStringKeys & Bit(key)) != 0) {
      std::string_view text;
      if (!s_.String(text)) return false;
      slots.texts[key] = {text.data(), text.size()};
      return true;
    }
    return Params();
  }

  // "params": an array or an object of values, or one value (which binds
  // nothing).
  bool Params() {
    auto& values = reader_.param_values_;
    auto& names = reader_.param_names_;
    values.clear();
    names.clear();
    switch (s_.Peek()) {
      case '[':
        reader_.params_shape_ = OnePassReader::ParamsShape::kArray;
        s_.Take('[');
        if (s_.Take(']')) return true;
        do {
          if (values.size() == kMaxParams || !Scalar(values.emplace_back())) return false;
        } while (Separator(','));
        return s_.Take(']');
      case '{':
        reader_.params_shape_ = OnePassReader::ParamsShape::kObject;
        s_.Take('{');
        if (s_.Take('}')) return true;
        do {
          std::string_view name;
          if (values.size() == kMaxParams || !s_.String(name) || !Separator(':') ||
              !Scalar(values.emplace_back())) {
            return false;
          }
          names.push_back(name);
        } while (Separator(','));
        return s_.Take('}');
      default: {
        reader_.params_shape_ = OnePassReader::ParamsShape::kNone;
        OnePassReader::ParamScalar ignored;
        return Scalar(ignored);
      }
    }
  }

  // A string or a number, read; any other value (a boolean, null, a
  // container, which bind nothing) checked and skipped.
  bool Scalar(OnePassReader::ParamScalar& out) {
    using Kind = OnePassReader::ParamScalar::Kind;
    switch (s_.Peek()) {
      case '"':
        out.kind = Kind::kString;
        return s_.String(out.text);
      case '[':
      case '{':
      case 't':
      case 'f':
      case 'n':
        out.kind = Kind::kOther;
        return s_.SkipValue();
      default: {
        JsonNumber n;
        if (!s_.Number(n)) return false;
        out.kind = Kind::kNumber;
        out.number = AsDouble(n);
        return true;
      }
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

  // Takes the separator `c`, and in a spaced document the space after it.
  [[gnu::always_inline]] bool Separator(char c) {
    if (!s_.Take(c)) return false;
    if constexpr (kSpaced) s_.SkipOneSpace();
    return true;
  }
  // Takes `key` with its colon, and in a spaced document the space after it.
  [[gnu::always_inline]] bool MemberKey(const JsonScanner::Key& key) {
    if (!s_.TakeKey(key)) return false;
    if constexpr (kSpaced) s_.SkipOneSpace();
    return true;
  }

  OnePassReader& reader_;
  profile::Data& data_;
  // Held here, not behind a reference, so the walk keeps its position in a
  // register between the scanner's out-of-line calls.
  JsonScanner s_;
};

bool OnePassReader::Read(utils::JsonText param, records::Transaction& transaction,
                         profile::Data& data) {
  transaction = records::Transaction{};
  data.Clear();
  sql_texts_.clear();
  if (!param.padded()) return false;
  const std::string_view bytes = param.bytes();
  strings_.Reset(bytes.size());
  if (Spaced(bytes)) return OnePass<true>(*this, data, bytes).Document(transaction);
  return OnePass<false>(*this, data, bytes).Document(transaction);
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
