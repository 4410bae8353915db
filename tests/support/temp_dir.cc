// TempDir and the file helpers; see temp_dir.h.
#include "support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace halvoren::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/halvoren-" + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X of `pattern` in place with the name it chose, so it needs a
  // writable string, and `path_` may be set only after the call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that could not be opened yields no characters here, hence the empty result.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> EntriesOf(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, and tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace halvoren::testing
