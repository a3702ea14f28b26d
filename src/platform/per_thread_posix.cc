#include <utility>
#include <vector>

#include "platform/per_thread.h"

namespace qarn::platform {
namespace {

// glibc runs a thread's C++ TLS destructors while its TLS is still there.
struct ExitList {
  std::vector<std::pair<void (*)(void*), void*>> fns;
  ~ExitList() {
    while (!fns.empty()) {
      auto [fn, arg] = fns.back();
      fns.pop_back();
      fn(arg);
    }
  }
};

}  // namespace

void AtThreadExit(void (*fn)(void*), void* arg) {
  thread_local ExitList list;
  list.fns.emplace_back(fn, arg);
}

}  // namespace qarn::platform
