// Helpers for the wire value tests: hex text <-> bytes, encoding a value into
// hex, and deep equality of decoded values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/types/base/base.h"

namespace halvoren::testing {

// "FE 00 80" -> {0xFE, 0x00, 0x80}. Blanks are ignored.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int high = -1;
  for (char c : text) {
    int n = nibble(c);
    if (n < 0) continue;
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + n));
      high = -1;
    }
  }
  return out;
}

// {0xFE, 0x00, 0x80} -> "FE 00 80".
inline std::string HexOf(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}
inline std::string HexOf(const std::vector<uint8_t>& bytes) {
  return HexOf(bytes.data(), bytes.size());
}
inline std::string HexOf(const wire::ByteBuffer& buffer) {
  return HexOf(buffer.Data(), buffer.Size());
}

// The typed form of `value` as hex ("absent" for nullptr).
inline std::string TypedHex(const wire::Type* value) {
  if (value == nullptr) return "absent";
  wire::ByteBuffer out;
  value->Write(out);
  return HexOf(out);
}

// A buffer holding exactly `bytes` (no spare capacity, so a read past the end
// is a heap overflow that AddressSanitizer reports).
inline wire::ByteBuffer BufferOf(const std::vector<uint8_t>& bytes, size_t length) {
  return wire::ByteBuffer(bytes.data(), length);
}

// Deep equality: same kind, same Data; absent equals absent only.
inline bool ValuesEqual(const wire::Type* a, const wire::Type* b) {
  using namespace wire;  // NOLINT(google-build-using-namespace): the value kinds below
  if (a == nullptr || b == nullptr) return a == b;
  if (a->Code() != b->Code()) return false;
  if (auto* x = As<Byte>(a)) return x->Data == As<Byte>(b)->Data;
  if (auto* x = As<Int16>(a)) return x->Data == As<Int16>(b)->Data;
  if (auto* x = As<Int>(a)) return x->Data == As<Int>(b)->Data;
  if (auto* x = As<Int64>(a)) return x->Data == As<Int64>(b)->Data;
  if (auto* x = As<Float>(a)) return x->Data == As<Float>(b)->Data;
  if (auto* x = As<Int24>(a)) return x->Data == As<Int24>(b)->Data;
  if (auto* x = As<TinyString>(a)) return x->Data == As<TinyString>(b)->Data;
  if (auto* x = As<SmallString>(a)) return x->Data == As<SmallString>(b)->Data;
  if (auto* x = As<String>(a)) return x->Data == As<String>(b)->Data;
  if (auto* x = As<Strings>(a)) return x->Data == As<Strings>(b)->Data;
  if (As<Null>(a) != nullptr) return true;
  if (auto* x = As<List>(a)) {
    auto* y = As<List>(b);
    if (x->Data.size() != y->Data.size()) return false;
    for (size_t i = 0; i < x->Data.size(); ++i) {
      if (!ValuesEqual(x->Data[i].get(), y->Data[i].get())) return false;
    }
    return true;
  }
  if (auto* x = As<Map>(a)) {
    auto* y = As<Map>(b);
    if (x->Data.size() != y->Data.size()) return false;
    for (const auto& [key, value] : x->Data) {
      if (!y->Contains(key) || !ValuesEqual(value.get(), y->Get(key))) return false;
    }
    return true;
  }
  return false;
}

}  // namespace halvoren::testing
