#include <windows.h>

#include "platform/environment.h"
#include "platform/wide_win.h"

namespace qarn::platform {

bool HasEnv(const char* name) {
  auto wide = win::Widen(name);
  if (!wide) return false;
  ::SetLastError(ERROR_SUCCESS);
  wchar_t probe[1];
  DWORD n = ::GetEnvironmentVariableW(wide->c_str(), probe, 1);
  return n != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

// Read as UTF-16 and converted: the C runtime's getenv gives the ANSI code
// page's form, which cannot hold every value.
std::optional<std::string> GetEnv(std::string_view name) {
  auto wide = win::Widen(name);
  if (!wide) return std::nullopt;
  std::wstring value(128, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::Narrow(value);
    }
    value.resize(n);  // n counts the terminating NUL; the value may grow again meanwhile
  }
}

}  // namespace qarn::platform
