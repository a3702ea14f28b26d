#include <windows.h>

#include <utility>
#include <vector>

#include "platform/per_thread.h"

namespace qarn::platform {
namespace {

using ExitList = std::vector<std::pair<void (*)(void*), void*>>;

// Fiber-local storage calls its callback with a thread's value when the
// thread ends, independently of the compiler's emulated TLS.
void WINAPI RunExitList(void* value) {
  auto* list = static_cast<ExitList*>(value);
  if (list == nullptr) return;
  while (!list->empty()) {
    auto [fn, arg] = list->back();
    list->pop_back();
    fn(arg);
  }
  delete list;
}

DWORD ExitListIndex() {
  static const DWORD index = ::FlsAlloc(RunExitList);
  return index;
}

}  // namespace

void AtThreadExit(void (*fn)(void*), void* arg) {
  const DWORD index = ExitListIndex();
  // Without an index the objects live until the process ends.
  if (index == FLS_OUT_OF_INDEXES) return;
  auto* list = static_cast<ExitList*>(::FlsGetValue(index));
  if (list == nullptr) {
    list = new ExitList();
    ::FlsSetValue(index, list);
  }
  list->emplace_back(fn, arg);
}

}  // namespace qarn::platform
