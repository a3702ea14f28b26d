/*
 * Looks variables up with getenv; GetEnv copies the name first, since a string_view need not end
 * in NUL.
 */
#include <cstdlib>

#include "platform/environment.h"

namespace qarn::platform {

bool HasEnv(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace qarn::platform
