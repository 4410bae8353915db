// TextRecord: a text (SQL statement, method name, ...) sent to the data server
// once in full under a kind, and referenced everywhere else by its hash.
// TextHash is that hash: the CRC-32 of the text folded into a signed int32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/layer.h"
#include "protocol/types/base/type.h"

namespace halvoren::records {

// The kind of a text. Every value is carried through unchanged, also one
// without a name below; the kind decides the width of the length field.
using TextRecordType = uint8_t;

inline constexpr TextRecordType TextRecordTypeMethod = 1;
inline constexpr TextRecordType TextRecordTypeSql = 2;
inline constexpr TextRecordType TextRecordTypeEventDetailMsg = 3;
inline constexpr TextRecordType TextRecordTypeService = 4;
inline constexpr TextRecordType TextRecordTypeTxcall = 5;
inline constexpr TextRecordType TextRecordTypeBrowserInfo = 6;
inline constexpr TextRecordType TextRecordTypeThreadName = 7;
inline constexpr TextRecordType TextRecordTypeThreadStack = 8;
inline constexpr TextRecordType TextRecordTypeUserId = 9;
inline constexpr TextRecordType TextRecordTypeDbc = 10;
inline constexpr TextRecordType TextRecordTypeStackTrace = 11;
inline constexpr TextRecordType TextRecordTypeCount = 12;

// The record kind that opens every text record on the wire.
inline constexpr uint16_t kTextRecordKind = 302;

// Folds a CRC-32 value into the signed hash: crc itself when it is at most
// 0x7FFFFFFF, else -(crc - 2^31) (so 0x80000000 folds to 0).
int32_t FoldTextHash(uint32_t crc);

// The hash of a text: the standard CRC-32 (IEEE, as zlib computes it) of its
// bytes, folded by FoldTextHash. Depends on the bytes alone, not on the kind.
int32_t TextHash(std::string_view text);

// The width of the text's length field in a record of `kind`: 4 bytes for
// TextRecordTypeSql, 1 for TextRecordTypeUserId, 2 for any other kind.
int TextLengthWidth(TextRecordType kind);

// The most text bytes a record of `kind` can carry, as many as its length
// field counts: 2^32 - 1 for TextRecordTypeSql, 255 for TextRecordTypeUserId,
// 65535 for any other kind.
size_t MaxTextLength(TextRecordType kind);

// The bytes TextRecord::Write appends for a text of `text_length` bytes of
// `kind` (cut to MaxTextLength(kind), as Write cuts it): the length of its
// layout.
size_t TextRecordSize(TextRecordType kind, size_t text_length);

// The layout of a text record (layout.h): 01 2E (kind 302 as u16), `kind`
// (u8), `hash` (i32), the text Counted in TextLengthWidth(kind) bytes (so a
// text longer than MaxTextLength(kind) is cut to that many bytes). Bare
// bytes: the record has no value form.
template <typename Sink>
void TextRecordLayout(Sink& s, TextRecordType kind, int32_t hash, std::string_view text) {
  s.ShortKind(kTextRecordKind);
  s.U8(kind);
  s.U32(static_cast<uint32_t>(hash));
  s.Counted(text, TextLengthWidth(kind));
}

// One text of one kind. Write appends its layout, TextRecordLayout, big-endian:
//   01 2E (kind 302 as u16), RecordType (u8), Hash (i32),
//   the text length (u32 for kind 2, u8 for kind 9, u16 for any other kind),
//   the text bytes.
// A text longer than MaxTextLength(RecordType) is written cut to that many
// bytes, so the length field always matches the bytes that follow; Hash stays
// the hash of the whole text, so records that reference the text by its hash
// still find it (as its cut form).
//
// REQUIRES: Hash == TextHash(Text) (newTextStorage sets it so).
class TextRecord final : public wire::Type {
 public:
  TextRecordType RecordType = 0;
  std::string Text;
  int32_t Hash = 0;
  // Set when a lookup in the text storage finds the record again. Nothing
  // depends on it: the record is sent in full every time.
  mutable bool ServerKnown = false;

  wire::TypeCode Code() const override { return wire::TypeCode::kRecord; }
  template <typename Sink>
  void Layout(Sink& s) const {
    TextRecordLayout(s, RecordType, Hash, Text);
  }
  void Write(wire::ByteBuffer& out) const override;
};

}  // namespace halvoren::records
