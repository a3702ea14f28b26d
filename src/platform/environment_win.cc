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

}  // namespace qarn::platform
