#include "platform/signal_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace qarn::platform {
namespace {

// The list as the handler reads it: NUL-terminated paths, each list leaked
// on purpose (a handler may still be reading the one a later call replaces).
struct PathList {
  size_t count = 0;
  char** paths = nullptr;
};
std::atomic<const PathList*> g_paths{nullptr};

void OnStopSignal(int sig) {
  // Only async-signal-safe calls from here on.
  if (const PathList* list = g_paths.load()) {
    for (size_t i = 0; i < list->count; i++) ::unlink(list->paths[i]);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void RemoveFilesOnStopSignal(const std::vector<std::string>& paths) {
  auto* list = new PathList;
  list->count = paths.size();
  list->paths = new char*[paths.size() + 1];
  for (size_t i = 0; i < paths.size(); i++) {
    list->paths[i] = new char[paths[i].size() + 1];
    std::memcpy(list->paths[i], paths[i].c_str(), paths[i].size() + 1);
  }
  g_paths.store(list);
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace qarn::platform
