// Fuzz target: the INI document. Parses the input; when it parses, the
// document must serialize back to exactly the input, a Set that succeeds
// must read back as the value set and leave a text that parses again to the
// same values, and every other key must keep its value.
//
// Input layout: the first line holds "section\tkey\tvalue" for the Set; the
// rest is the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/ini_document.h"

namespace {

using halvoren::utils::IniDocument;

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t tab = line.find('\t');
    parts.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return parts;
}

// Every (section, key, value) the document holds.
std::vector<std::pair<std::pair<std::string, std::string>, std::string>> Values(
    const IniDocument& doc, const std::vector<std::string>& section_names) {
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> out;
  for (const std::string& name : section_names) {
    const auto* section = doc.Section(name);
    if (section == nullptr) continue;
    for (const auto& [key, value] : section->entries()) out.push_back({{name, key}, value});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::vector<std::string_view> set = SplitTabs(input.substr(0, eol));
  const std::string_view text = input.substr(eol + 1);

  halvoren::utils::Result<IniDocument> doc = IniDocument::Parse(text);
  if (!doc) {
    if (doc.error().empty()) std::abort();
    return 0;
  }
  if (doc->Text() != text) std::abort();
  if (set.size() != 3) return 0;

  const std::string section(set[0]), key(set[1]), value(set[2]);
  std::vector<std::string> names;
  // The sections whose other keys must keep their values: the default one
  // and the one the Set writes to.
  names.push_back("");
  if (!section.empty()) names.push_back(section);
  const auto before = Values(*doc, names);

  if (!doc->Set(section, key, value)) {
    if (doc->Text() != text) std::abort();  // a refused Set changes nothing
    return 0;
  }
  if (doc->Get(section, key) != value) std::abort();
  const std::string changed = doc->Text();
  halvoren::utils::Result<IniDocument> again = IniDocument::Parse(changed);
  if (!again) std::abort();
  if (again->Text() != changed) std::abort();
  if (again->Get(section, key) != value) std::abort();
  for (const auto& [where, old_value] : before) {
    if (where.first == section && where.second == key) continue;
    if (again->Get(where.first, where.second) != old_value) std::abort();
  }
  return 0;
}
