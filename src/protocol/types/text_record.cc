// Hash and wire layout of text records.
#include "protocol/types/text_record.h"

#include <zlib.h>

#include <algorithm>

#include "protocol/types/base/layout.h"

namespace halvoren::records {

int32_t FoldTextHash(uint32_t crc) {
  if (crc <= 0x7FFFFFFFu) return static_cast<int32_t>(crc);
  return -static_cast<int32_t>(crc - 0x80000000u);
}

int32_t TextHash(std::string_view text) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size());
  return FoldTextHash(static_cast<uint32_t>(crc));
}

size_t MaxTextLength(TextRecordType kind) {
  switch (kind) {
    case TextRecordTypeSql:
      return 0xFFFFFFFFu;
    case TextRecordTypeUserId:
      return 0xFFu;
    default:
      return 0xFFFFu;
  }
}

size_t TextRecordSize(TextRecordType kind, size_t text_length) {
  size_t length_field = 2;
  if (kind == TextRecordTypeSql) length_field = 4;
  if (kind == TextRecordTypeUserId) length_field = 1;
  // Kind 302, RecordType, Hash, the length field, the text.
  return 2 + 1 + 4 + length_field + std::min(text_length, MaxTextLength(kind));
}

void TextRecord::Write(wire::ByteBuffer& out) const {
  const size_t length = std::min(Text.size(), MaxTextLength(RecordType));
  // The length field's width by kind: 4 bytes for SQL, 1 for a user id, else 2.
  int length_width = 2;
  if (RecordType == TextRecordTypeSql) length_width = 4;
  if (RecordType == TextRecordTypeUserId) length_width = 1;
  wire::WriteBoundedLayout(out, [&](auto& s) {
    s.BigEndian(kTextRecordKind, 2);
    s.U8(RecordType);
    s.U32(static_cast<uint32_t>(Hash));
    s.BigEndian(length, length_width);
    s.Bytes(std::string_view(Text).substr(0, length));
  });
}

}  // namespace halvoren::records
