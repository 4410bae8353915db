#include "utils/failure.h"

#include "utils/logger.h"

namespace halvoren {

void LogAndThrow(const std::string& text) {
  utils::Log(text);
  throw Failure(text);
}

}  // namespace halvoren
