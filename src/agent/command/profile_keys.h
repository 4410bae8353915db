// The keys of a profile entry in the slave's JSON and how each is read: their
// names, a lookup of a name, the kind of value each key takes, the order the
// agent writes them in per entry kind, and the conversions of numbers into
// the record's fields. Shared by the two decoders of profile entries (the
// DOM walk, profile_decoding.cc, and the one-pass reader, one_pass_decoding.cc).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "agent/layer.h"
#include "protocol/types/profile/data_type_id.h"

namespace halvoren::agent::command::profile_keys {

using namespace ::halvoren::profile;  // NOLINT(google-build-using-namespace)

// The keys that profile entries are read from.
enum Key : uint8_t {
  kType,
  kIndex,
  kParentIndex,
  kStartTime,
  kStartCpu,
  kElapsedTime,
  kElapsedCpu,
  kErrorType,
  kErrorHash,
  kNameHash,
  kProtocol,
  kHost,
  kPort,
  kTextHash,
  kDescHash,
  kQuery,
  kFormat,
  kParams,
  kDb,
  kMethod,
  kCount,
  kMessage,
  kMessageType,
  kName,
  kMode,
  kLocalPort,
  kKeyCount,
};

constexpr std::string_view kKeyNames[kKeyCount] = {
    "type",        "index",      "parent_index", "start_time", "start_cpu",    "elapsed_time",
    "elapsed_cpu", "error_type", "error_hash",   "name_hash",  "protocol",     "host",
    "port",        "text_hash",  "desc_hash",    "query",      "format",       "params",
    "db",          "method",     "count",        "message",    "message_type", "name",
    "mode",        "local_port",
};

// The Keys by slot of a small perfect hash of a key's length and its first and
// last bytes (KeySlot): finding a key costs one hash, one table read and one
// comparison, with no branch per candidate.
constexpr size_t kKeySlots = 64;

constexpr size_t KeySlot(std::string_view name) {
  // Multipliers chosen by search so that the known keys do not collide; the
  // table below refuses to compile if they ever do.
  return (3 * name.size() + 6 * size_t{static_cast<unsigned char>(name.front())} +
          8 * size_t{static_cast<unsigned char>(name.back())}) %
         kKeySlots;
}

struct KeyTable {
  // kKeyCount in a slot no key takes.
  std::array<uint8_t, kKeySlots> keys{};
};

// Reached only when two keys share a slot, which makes the table's constant
// evaluation fail at compile time: choose other multipliers then.
inline void KeysShareASlot() {}

consteval KeyTable MakeKeyTable() {
  KeyTable table;
  table.keys.fill(kKeyCount);
  for (uint8_t key = 0; key < kKeyCount; ++key) {
    uint8_t& slot = table.keys[KeySlot(kKeyNames[key])];
    if (slot != kKeyCount) KeysShareASlot();
    slot = key;
  }
  return table;
}

constexpr KeyTable kKeyTable = MakeKeyTable();

template <typename T>
inline T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether the `n` bytes at `a` and `b` are equal, for n <= 16, reading no byte
// outside them: two overlapping loads of 8, 4 or 1 bytes, which spares the
// short comparisons of a key a call of memcmp.
[[gnu::always_inline]] inline bool SameShortBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    return Load<uint64_t>(a) == Load<uint64_t>(b) &&
           Load<uint64_t>(a + n - 8) == Load<uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return Load<uint32_t>(a) == Load<uint32_t>(b) &&
           Load<uint32_t>(a + n - 4) == Load<uint32_t>(b + n - 4);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The Key named `name`, or -1.
inline int FindKey(std::string_view name) {
  if (name.empty() || name.size() > 16) return -1;
  const uint8_t key = kKeyTable.keys[KeySlot(name)];
  if (key == kKeyCount) return -1;
  const std::string_view known = kKeyNames[key];
  if (known.size() != name.size() || !SameShortBytes(known.data(), name.data(), name.size())) {
    return -1;
  }
  return key;
}

// A double truncated toward zero; values beyond the int64 range take the
// nearest limit (JSON has no NaN or infinity).
inline int64_t TruncateToInt64(double v) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (v >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// An unsigned integer beyond the int64 range as its maximum.
inline int64_t SaturateToInt64(uint64_t v) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return v > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

// The low 8 bits of a number read as an integer (a "type" of 257 is 1).
inline uint8_t Low8(int64_t v) { return static_cast<uint8_t>(static_cast<uint64_t>(v)); }
inline int16_t Low16(int64_t v) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v)));
}

// How an entry reads the value of a key: as a number, as a string, or as it
// is (the "params" of an SQL execution).
enum class KeyKind : uint8_t { kNumber, kString, kAny };

constexpr KeyKind KindOfKey(Key key) {
  switch (key) {
    case kHost:
    case kQuery:
    case kFormat:
    case kMessage:
    case kName:
      return KeyKind::kString;
    case kParams:
      return KeyKind::kAny;
    default:
      return KeyKind::kNumber;
  }
}

// The keys read as numbers and as strings, one bit per key: the kind of a
// key's value costs a bit test, not a chain of comparisons.
consteval uint32_t KeysOfKind(KeyKind kind) {
  uint32_t bits = 0;
  for (uint8_t key = 0; key < kKeyCount; ++key) {
    if (KindOfKey(static_cast<Key>(key)) == kind) bits |= uint32_t{1} << key;
  }
  return bits;
}
constexpr uint32_t kNumberKeys = KeysOfKind(KeyKind::kNumber);
constexpr uint32_t kStringKeys = KeysOfKind(KeyKind::kString);

// The keys in the order the agent writes them: "type" first, then the rest
// of the header, then those of the entry's kind. An entry whose keys come in
// this order is read without looking any key up.
struct KeyOrder {
  const Key* keys = nullptr;
  uint8_t count = 0;
};

constexpr size_t kHeaderAfterType = 6;

// The header's keys after "type", followed by `content`.
template <size_t N>
consteval std::array<Key, kHeaderAfterType + N> AfterHeader(const Key (&content)[N]) {
  std::array<Key, kHeaderAfterType + N> keys = {kIndex,    kParentIndex, kStartTime,
                                                kStartCpu, kElapsedTime, kElapsedCpu};
  for (size_t i = 0; i < N; ++i) keys[kHeaderAfterType + i] = content[i];
  return keys;
}

template <size_t N>
constexpr KeyOrder OrderOf(const std::array<Key, N>& keys) {
  return {keys.data(), static_cast<uint8_t>(N)};
}

constexpr Key kNoContent[] = {kType};  // a placeholder: only the header is taken
constexpr Key kErrorContent[] = {kErrorType, kErrorHash};
constexpr Key kMethodContent[] = {kNameHash, kErrorHash};
constexpr Key kTxCallContent[] = {kProtocol, kHost, kPort, kTextHash, kDescHash, kErrorHash};
constexpr Key kSqlExecContent[] = {kQuery, kFormat, kParams, kDb,
                                   kHost,  kPort,   kMethod, kErrorHash};
constexpr Key kSqlFetchContent[] = {kCount};
constexpr Key kMessageContent[] = {kMessage};
constexpr Key kDbMessageContent[] = {kMessage, kMessageType};
constexpr Key kFileContent[] = {kName, kMode};
constexpr Key kSocketContent[] = {kHost, kPort, kLocalPort};

constexpr auto kHeaderOrder = AfterHeader(kNoContent);
constexpr auto kErrorOrder = AfterHeader(kErrorContent);
constexpr auto kMethodOrder = AfterHeader(kMethodContent);
constexpr auto kTxCallOrder = AfterHeader(kTxCallContent);
constexpr auto kSqlExecOrder = AfterHeader(kSqlExecContent);
constexpr auto kSqlFetchOrder = AfterHeader(kSqlFetchContent);
constexpr auto kMessageOrder = AfterHeader(kMessageContent);
constexpr auto kDbMessageOrder = AfterHeader(kDbMessageContent);
constexpr auto kFileOrder = AfterHeader(kFileContent);
constexpr auto kSocketOrder = AfterHeader(kSocketContent);

// The keys after "type" in the agent's order by entry kind: the header's
// alone for an id without a content.
consteval std::array<KeyOrder, 256> MakeOrders() {
  std::array<KeyOrder, 256> orders{};
  const KeyOrder header = {kHeaderOrder.data(), static_cast<uint8_t>(kHeaderAfterType)};
  orders.fill(header);
  orders[DataError] = OrderOf(kErrorOrder);
  orders[DataMethod] = OrderOf(kMethodOrder);
  orders[DataTxCall] = OrderOf(kTxCallOrder);
  orders[DataSQLExec] = OrderOf(kSqlExecOrder);
  orders[DataSQLFetch] = OrderOf(kSqlFetchOrder);
  orders[DataMessage] = OrderOf(kMessageOrder);
  orders[DataDBMessage] = OrderOf(kDbMessageOrder);
  orders[DataFile] = OrderOf(kFileOrder);
  orders[DataSocket] = OrderOf(kSocketOrder);
  return orders;
}
constexpr std::array<KeyOrder, 256> kOrders = MakeOrders();

// Whether `name` is the name of `key`.
[[gnu::always_inline]] inline bool IsKey(Key key, std::string_view name) {
  const std::string_view known = kKeyNames[key];
  return known.size() == name.size() && SameShortBytes(known.data(), name.data(), name.size());
}

}  // namespace halvoren::agent::command::profile_keys
