// Fuzz target: both SQL scanners on arbitrary text. Besides the sanitizers,
// checks what the scanners promise: every placeholder names bytes inside the
// normalized text, and a warm scan of the same text gives the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/sql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);

  static halvoren::utils::SQLBoundParameters bound;  // reused, as the hot path does
  halvoren::utils::ParseSQLBoundParameter(sql, bound);
  for (size_t i = 0; i < bound.placeholders.size(); ++i) {
    const auto& p = bound.placeholders[i];
    if (p.index < 0 || static_cast<size_t>(p.index) > bound.builder.size() ||
        p.length > bound.builder.size() - static_cast<size_t>(p.index)) {
      std::abort();
    }
    (void)bound.Name(i);
  }
  halvoren::utils::SQLBoundParameters fresh;
  halvoren::utils::ParseSQLBoundParameter(sql, fresh);
  if (fresh.builder != bound.builder || fresh.placeholders.size() != bound.placeholders.size()) {
    std::abort();
  }

  static std::string inline_params;
  halvoren::utils::ParseSQLInlineParameter(sql, inline_params);
  return 0;
}
