// Lenient decoding of a slave's JSON parameter into a command's record.
//
// Each record type declares, once, a table naming the JSON key of each field:
//
//   struct Handshake { uint64_t version = 0; int32_t pid = 0; };
//   inline constexpr auto kHandshakeFields = utils::JsonFields<Handshake>(
//       utils::JsonField<&Handshake::version>("version"),
//       utils::JsonField<&Handshake::pid>("pid"));
//   ...
//   Handshake handshake{};
//   utils::DecodeJson(parser, utils::JsonText::Padded(bytes), kHandshakeFields, handshake);
//
// Rules (the same for every record):
//   - Object members are taken in document order, so a later duplicate key
//     wins. A key fills the field declared with exactly that key, else the
//     first field (in table order) whose key equals it ignoring ASCII case.
//     Unknown keys are ignored.
//   - JSON null leaves a field unchanged; a value that does not fit the
//     field's type (json_value.h) leaves it unchanged too; other fields are
//     still filled.
//   - A text that is not valid JSON resets the whole record to its
//     value-initialised state; a valid non-object value fills nothing.
//   - Nothing is reported beyond whether the text was valid JSON.
// Fields of other types (nested records, arrays of records) take a hook: any
// function or captureless lambda `void(simdjson::dom::element, FieldType&)`,
// called with every non-null value of the key; JsonNested and
// JsonNestedArray are the hooks for records with tables of their own.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/json_parse.h"
#include "utils/json_value.h"

namespace halvoren::utils {

// Whether `a` and `b` are equal when ASCII letter case is ignored (how a key
// that is not exactly a field's finds it; see the rules above).
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

namespace json_internal {

// One field of a table, with its type erased so that the walk over an
// object is one non-template function.
struct FieldSlot {
  std::string_view key;
  void (*assign)(simdjson::dom::element value, void* record);
};

// Returns the field that `key` fills, or nullptr (see the rules above).
const FieldSlot* FindField(std::span<const FieldSlot> fields, std::string_view key);

// Hands each non-null member of `object`, in document order, to its field.
// REQUIRES: `record` is the record type that `fields` was declared for.
void FillFields(simdjson::dom::object object, std::span<const FieldSlot> fields, void* record);

template <typename MemberPointer>
struct MemberTraits;
template <typename R, typename V>
struct MemberTraits<V R::*> {
  using Record = R;
  using Value = V;
};

// Reached only when a table declares the same key twice, which makes the
// table's constant evaluation fail at compile time.
inline void DuplicateJsonKeyInTable() {}

}  // namespace json_internal

// The key of one record field. `Member` is a pointer to a data member;
// `Hook`, when given, decodes the field instead of ReadJsonValue.
template <auto Member, auto Hook = nullptr>
class JsonField {
  using Traits = json_internal::MemberTraits<decltype(Member)>;

 public:
  using Record = typename Traits::Record;
  using Value = typename Traits::Value;

  consteval explicit JsonField(std::string_view key) : key_(key) {
    if constexpr (kHasHook) {
      static_assert(std::is_invocable_v<decltype(Hook), simdjson::dom::element, Value&>,
                    "a JSON field hook takes (simdjson::dom::element, FieldType&)");
    } else {
      static_assert(IsJsonValueType<Value>(), "unsupported JSON field type: give the field a hook");
    }
  }

  constexpr json_internal::FieldSlot Slot() const { return {key_, &Assign}; }

 private:
  static constexpr bool kHasHook = !std::is_same_v<decltype(Hook), std::nullptr_t>;

  static void Assign(simdjson::dom::element value, void* record) {
    Value& field = static_cast<Record*>(record)->*Member;
    if constexpr (kHasHook) {
      Hook(value, field);
    } else {
      ReadJsonValue(value, field);
    }
  }

  std::string_view key_;
};

// The field table of one record type; build it with JsonFields.
template <typename R, std::size_t N>
struct JsonFieldTable {
  using Record = R;
  std::array<json_internal::FieldSlot, N> slots;
};

// Declares the table of `Record`. Two fields with the same exact key do not
// compile; keys that differ only in letter case are allowed (the exact one
// is preferred).
template <typename Record, typename... Fields>
consteval JsonFieldTable<Record, sizeof...(Fields)> JsonFields(Fields... fields) {
  static_assert((std::is_same_v<typename Fields::Record, Record> && ...),
                "every field of a JSON table must be a member of its record");
  JsonFieldTable<Record, sizeof...(Fields)> table{{fields.Slot()...}};
  for (std::size_t i = 0; i < table.slots.size(); ++i) {
    for (std::size_t j = i + 1; j < table.slots.size(); ++j) {
      if (table.slots[i].key == table.slots[j].key) json_internal::DuplicateJsonKeyInTable();
    }
  }
  return table;
}

// Fills `out` from `value` when it is an object (by the rules above); any
// other value fills nothing. `out` is not reset first.
template <typename Record, std::size_t N>
void DecodeJsonElement(simdjson::dom::element value, const JsonFieldTable<Record, N>& fields,
                       Record& out) {
  if constexpr (N > 0) {
    simdjson::dom::object object;
    if (value.get(object) != simdjson::SUCCESS) return;
    json_internal::FillFields(object, fields.slots, &out);
  }
}

// Parses `text` with `parser` and fills `out`. Returns whether the text was
// valid JSON; when it was not, `out` is reset to Record{}.
// REQUIRES: `out` is value-initialised (or holds what earlier keys should not
// override). std::string_view fields and dom::* fields point into `parser`.
template <typename Record, std::size_t N>
bool DecodeJson(simdjson::dom::parser& parser, JsonText text,
                const JsonFieldTable<Record, N>& fields, Record& out) {
  const std::optional<simdjson::dom::element> root = ParseJson(parser, text);
  if (!root) {
    out = Record{};
    return false;
  }
  DecodeJsonElement(*root, fields, out);
  return true;
}

// The same for bytes without padding after them (the parser copies them).
template <typename Record, std::size_t N>
bool DecodeJson(simdjson::dom::parser& parser, std::string_view text,
                const JsonFieldTable<Record, N>& fields, Record& out) {
  return DecodeJson(parser, JsonText::Unpadded(text), fields, out);
}

// The record of a command whose parameter is ignored: decoding into it only
// parses the parameter (the result says whether it was valid JSON).
struct EmptyJsonRecord {};
inline constexpr auto kEmptyJsonFields = JsonFields<EmptyJsonRecord>();

template <const auto& Table>
using JsonTableRecord = typename std::remove_cvref_t<decltype(Table)>::Record;

// Hook for a field that is a record with a table of its own: an object
// replaces the field with a record decoded from it (so a later duplicate key
// replaces it whole); any other value leaves the field unchanged.
template <const auto& Table>
void JsonNested(simdjson::dom::element value, JsonTableRecord<Table>& out) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) return;
  JsonTableRecord<Table> record{};
  DecodeJsonElement(value, Table, record);
  out = std::move(record);
}

// Hook for a std::vector of records with a table of their own: an array
// replaces the field with one record per element, in order; an element that
// is not an object stays a value-initialised record in its place. Any other
// value leaves the field unchanged.
template <const auto& Table>
void JsonNestedArray(simdjson::dom::element value, std::vector<JsonTableRecord<Table>>& out) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return;
  std::vector<JsonTableRecord<Table>> records;
  records.reserve(array.size());
  for (simdjson::dom::element item : array) {
    DecodeJsonElement(item, Table, records.emplace_back());
  }
  out = std::move(records);
}

// A JSON array field kept to at most Max elements: `items` holds the first
// ones, `cut` counts the elements beyond them, which are never decoded. The
// array's length is read from the parsed document before anything is
// allocated, so a hundred thousand elements cost no more than Max.
template <typename T, std::size_t Max>
struct CappedArray {
  static constexpr std::size_t kMax = Max;
  std::vector<T> items;
  std::size_t cut = 0;
};

namespace json_internal {

// Replaces `out` with the first Max elements of `array`, each decoded by
// `fill` into a value-initialised element.
template <typename T, std::size_t Max, typename Fill>
void FillCapped(simdjson::dom::array array, CappedArray<T, Max>& out, Fill fill) {
  const std::size_t size = array.size();
  CappedArray<T, Max> capped;
  capped.items.reserve(size < Max ? size : Max);
  capped.cut = size > Max ? size - Max : 0;
  for (simdjson::dom::element item : array) {
    if (capped.items.size() == Max) break;
    fill(item, capped.items.emplace_back());
  }
  out = std::move(capped);
}

}  // namespace json_internal

// Hook for a CappedArray of values: like a std::vector field (an array
// replaces the field, an element that does not fit stays zero in its place,
// any other value leaves the field unchanged), cut to Max elements.
template <typename T, std::size_t Max>
void JsonCappedArray(simdjson::dom::element value, CappedArray<T, Max>& out) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return;
  json_internal::FillCapped(
      array, out, [](simdjson::dom::element item, T& element) { ReadJsonValue(item, element); });
}

// Hook for a CappedArray of records with a table of their own: like
// JsonNestedArray, cut to Max elements.
template <const auto& Table, std::size_t Max>
void JsonNestedCappedArray(simdjson::dom::element value,
                           CappedArray<JsonTableRecord<Table>, Max>& out) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return;
  json_internal::FillCapped(array, out,
                            [](simdjson::dom::element item, JsonTableRecord<Table>& record) {
                              DecodeJsonElement(item, Table, record);
                            });
}

}  // namespace halvoren::utils
