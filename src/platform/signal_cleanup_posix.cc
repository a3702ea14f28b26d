#include "platform/signal_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace qarn::platform {
namespace {

// The list the handler reads. Every list made stays allocated (kept in
// `all`): a handler may still be reading the one a later call replaces.
struct PathList {
  std::vector<std::string> paths;
};
std::atomic<const PathList*> g_paths{nullptr};

void OnStopSignal(int sig) {
  // Only async-signal-safe calls from here on.
  if (const PathList* list = g_paths.load()) {
    for (const std::string& p : list->paths) ::unlink(p.c_str());
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void RemoveFilesOnStopSignal(const std::vector<std::string>& paths) {
  static auto* const all = new std::vector<const PathList*>;
  static std::mutex mu;
  auto* list = new PathList{paths};
  std::lock_guard lock(mu);
  all->push_back(list);
  g_paths.store(list);
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace qarn::platform
