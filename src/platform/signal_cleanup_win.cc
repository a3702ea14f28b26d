#include "platform/signal_cleanup.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wide_win.h"

namespace qarn::platform {
namespace {

// Every list made stays allocated (kept in `all`): the handler runs on a
// thread of its own and may still read a list that a later call replaces.
std::atomic<const std::vector<std::wstring>*> g_paths{nullptr};

BOOL WINAPI OnConsoleStop(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    if (const auto* list = g_paths.load()) {
      for (const std::wstring& p : *list) ::DeleteFileW(p.c_str());
    }
  }
  return FALSE;  // then the default handler ends the process
}

}  // namespace

void RemoveFilesOnStopSignal(const std::vector<std::string>& paths) {
  static auto* const all = new std::vector<const std::vector<std::wstring>*>;
  static std::mutex mu;
  auto* list = new std::vector<std::wstring>;
  for (const std::string& p : paths) {
    if (auto w = win::WidePath(p)) list->push_back(std::move(*w));
  }
  std::lock_guard lock(mu);
  all->push_back(list);
  const bool first = g_paths.exchange(list) == nullptr;
  if (first) ::SetConsoleCtrlHandler(OnConsoleStop, TRUE);
}

}  // namespace qarn::platform
