#include <windows.h>

#include <mutex>
#include <string>

#include "platform/interrupt.h"
#include "platform/path.h"
#include "platform/wide_win.h"

namespace qarn::platform {
namespace {

// The console control handler runs on a thread of its own, so a plain lock
// guards the table. Files are opened with FILE_SHARE_DELETE here, so deleting
// one that is still open succeeds and it goes when the process closes it.
constexpr int kSlots = 64;
std::mutex g_mu;
std::wstring g_paths[kSlots];
bool g_used[kSlots];

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(g_mu);
      for (int i = 0; i < kSlots; ++i) {
        if (g_used[i]) ::DeleteFileW(g_paths[i].c_str());
      }
      break;
    }
    default:
      break;
  }
  return FALSE;  // the next handler (by default: the process exits)
}

}  // namespace

Result<RemoveOnInterrupt> RemoveOnInterrupt::Register(const std::string& path) {
  auto absolute = Absolute(path);
  if (!absolute) return Fail(absolute.error());
  auto wide = win::WidePath(*absolute);
  if (!wide) return Fail("register " + path + ": invalid path");
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); });
  std::lock_guard lock(g_mu);
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) continue;
    g_used[i] = true;
    g_paths[i] = std::move(*wide);
    return RemoveOnInterrupt(i);
  }
  return Fail("register " + path + ": too many files to remove on interrupt");
}

void RemoveOnInterrupt::Release() {
  if (slot_ < 0) return;
  std::lock_guard lock(g_mu);
  g_used[slot_] = false;
  g_paths[slot_].clear();
  slot_ = -1;
}

}  // namespace qarn::platform
