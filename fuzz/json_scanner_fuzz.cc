// Differential fuzz target: the JSON scanner against simdjson's DOM parser.
// A text the scanner takes whole (SkipValue, then nothing but white space)
// must be one the DOM takes too, and a lone number or string must read as
// the DOM reads it (the same kind, the same bits, the same bytes). The bytes
// after the text are ones a careless scanner would take (a quote, digits, a
// closing bracket), so reading past the end shows. A difference aborts.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "utils/json_scanner.h"

namespace {

using halvoren::utils::JsonNumber;
using halvoren::utils::JsonScanner;
using halvoren::utils::JsonStringRoom;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckNumber(const JsonNumber& number, simdjson::dom::element dom) {
  switch (dom.type()) {
    case simdjson::dom::element_type::INT64:
      Check(number.kind == JsonNumber::Kind::kInt64 && number.int64 == int64_t(dom));
      return;
    case simdjson::dom::element_type::UINT64:
      Check(number.kind == JsonNumber::Kind::kUint64 && number.uint64 == uint64_t(dom));
      return;
    case simdjson::dom::element_type::DOUBLE: {
      const double want = double(dom);
      Check(number.kind == JsonNumber::Kind::kDouble &&
            std::memcmp(&number.real, &want, sizeof want) == 0);
      return;
    }
    default:
      Check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string buffer(input);
  for (size_t i = 0; i < JsonScanner::kPadding; ++i) buffer.push_back("\"1]}0\"9e"[i % 8]);
  const std::string_view text(buffer.data(), size);

  static simdjson::dom::parser parser;
  JsonStringRoom room;
  room.Reset(size);
  JsonScanner skip(text, room);
  if (!(skip.SkipValue() && skip.AtEnd())) return 0;

  simdjson::dom::element dom;
  Check(parser.parse(input.data(), input.size()).get(dom) == simdjson::SUCCESS);

  // A lone scalar: its value as the DOM has it.
  room.Reset(size);
  JsonScanner value(text, room);
  const char first = value.Peek();
  if (first == '"') {
    std::string_view read;
    Check(value.String(read) && value.AtEnd());
    Check(dom.type() == simdjson::dom::element_type::STRING && read == std::string_view(dom));
  } else if (first == '-' || (first >= '0' && first <= '9')) {
    JsonNumber number;
    Check(value.Number(number) && value.AtEnd());
    CheckNumber(number, dom);
  }
  return 0;
}
