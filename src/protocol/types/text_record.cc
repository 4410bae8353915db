// Hash and wire layout of text records.
#include "protocol/types/text_record.h"

#include <zlib.h>

#include <algorithm>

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
  out.AppendU16(kTextRecordKind);
  out.AppendU8(RecordType);
  out.AppendU32(static_cast<uint32_t>(Hash));
  switch (RecordType) {
    case TextRecordTypeSql:
      out.AppendU32(static_cast<uint32_t>(length));
      break;
    case TextRecordTypeUserId:
      out.AppendU8(static_cast<uint8_t>(length));
      break;
    default:
      out.AppendU16(static_cast<uint16_t>(length));
      break;
  }
  out.Append(std::string_view(Text).substr(0, length));
}

}  // namespace halvoren::records
