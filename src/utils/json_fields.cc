// The type-erased walk behind JsonFields tables; see json_fields.h.
#include "utils/json_fields.h"

namespace halvoren::utils {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

namespace json_internal {

const FieldSlot* FindField(std::span<const FieldSlot> fields, std::string_view key) {
  const FieldSlot* folded = nullptr;
  for (const FieldSlot& field : fields) {
    if (field.key == key) return &field;
    if (folded == nullptr && EqualsIgnoringAsciiCase(field.key, key)) folded = &field;
  }
  return folded;
}

void FillFields(simdjson::dom::object object, std::span<const FieldSlot> fields, void* record) {
  // Senders mostly write the keys in the table's order: the field after the
  // last one filled is tried first, and only a key that is not exactly its
  // key is looked up. A table's keys are distinct, so an exact match there
  // is the field FindField would give.
  size_t next = 0;
  for (const simdjson::dom::key_value_pair member : object) {
    if (member.value.is_null()) continue;
    const FieldSlot* field = next < fields.size() && fields[next].key == member.key
                                 ? &fields[next]
                                 : FindField(fields, member.key);
    if (field == nullptr) continue;
    field->assign(member.value, record);
    next = static_cast<size_t>(field - fields.data()) + 1;
  }
}

}  // namespace json_internal
}  // namespace halvoren::utils
