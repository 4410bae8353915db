// Hash and wire layout of text records.
#include "protocol/types/text_record.h"

#include <zlib.h>

#include <algorithm>

#include "protocol/types/base/layout.h"

namespace halvoren::records {

// Hashes texts and writes them as records. The kind fixes the length field's width, which in turn
// caps the text, and sizes are measured on the layout that Write uses.
int32_t FoldTextHash(uint32_t crc) {
  if (crc <= 0x7FFFFFFFu) return static_cast<int32_t>(crc);
  // Subtracting before the cast keeps it in range: 0x80000005 becomes 5, then -5.
  return -static_cast<int32_t>(crc - 0x80000000u);
}

int32_t TextHash(std::string_view text) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size());
  return FoldTextHash(static_cast<uint32_t>(crc));
}

int TextLengthWidth(TextRecordType kind) {
  switch (kind) {
    case TextRecordTypeSql:
      return 4;
    case TextRecordTypeUserId:
      return 1;
    default:
      return 2;
  }
}

size_t MaxTextLength(TextRecordType kind) {
  return wire::LengthSink::MaxCounted(TextLengthWidth(kind));
}

size_t TextRecordSize(TextRecordType kind, size_t text_length) {
  // The layout's length with no text, and the bytes of the text it writes.
  const size_t empty = wire::LayoutLength([kind](auto& s) { TextRecordLayout(s, kind, 0, {}); });
  // For 300 bytes of kind 9: 2 + 1 + 4 + 1 = 8 without text, plus 255, gives 263.
  return empty + std::min(text_length, MaxTextLength(kind));
}

void TextRecord::Write(wire::ByteBuffer& out) const {
  wire::WriteBoundedLayout(out, [this](auto& s) { Layout(s); });
}

}  // namespace halvoren::records
