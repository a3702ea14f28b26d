// The process's environment variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qarn::platform {

// HasEnv tells whether the environment variable is set (even to "").
bool HasEnv(const char* name);

// GetEnv returns the variable's value (UTF-8), or nothing when it is not set;
// a variable set to "" gives "".
std::optional<std::string> GetEnv(std::string_view name);

// GetNonEmptyEnv returns the variable's value only when it is set and not
// empty: a setting that counts as absent when empty, and a switch that is on
// whenever the variable is not empty, both read through this.
inline std::optional<std::string> GetNonEmptyEnv(std::string_view name) {
  std::optional<std::string> v = GetEnv(name);
  if (v && v->empty()) v.reset();
  return v;
}

}  // namespace qarn::platform
