#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/interrupt.h"
#include "platform/path.h"

namespace qarn::platform {
namespace {

// A slot is free, being filled, armed (the handler removes its path) or
// claimed by a running handler.
enum SlotState : int { kFree = 0, kFilling = 1, kArmed = 2, kClaimed = 3 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX]{};
};

// Constant-initialised, so the table lies in zero pages that only a
// registration touches: a dynamic initialiser writing each slot's state
// faulted in all 64 pages at every start.
constexpr int kSlots = 64;
constinit Slot g_slots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
std::atomic<bool> g_installed[sizeof kSignals / sizeof kSignals[0]];

void OnSignal(int sig, siginfo_t* info, void* uctx) {
  const int savedErrno = errno;
  for (Slot& s : g_slots) {
    int armed = kArmed;
    if (s.state.compare_exchange_strong(armed, kClaimed)) {
      ::unlink(s.path);
      s.state.store(kArmed);
    }
  }
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    if (kSignals[i] != sig) continue;
    const struct sigaction& prev = g_previous[i];
    if (prev.sa_flags & SA_SIGINFO) {
      if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, uctx);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
      prev.sa_handler(sig);
    } else {
      // The default action: end the process as the signal would have. The
      // signal is blocked while this handler runs, so it is delivered as
      // soon as the handler returns.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
      ::raise(sig);
    }
  }
  errno = savedErrno;
}

void InstallHandlers() {
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    struct sigaction prev {};
    if (::sigaction(kSignals[i], nullptr, &prev) != 0) continue;
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN) continue;
    g_previous[i] = prev;
    struct sigaction act {};
    act.sa_sigaction = OnSignal;
    act.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&act.sa_mask);
    for (int other : kSignals) sigaddset(&act.sa_mask, other);
    if (::sigaction(kSignals[i], &act, nullptr) == 0) g_installed[i].store(true);
  }
}

}  // namespace

Result<RemoveOnInterrupt> RemoveOnInterrupt::Register(const std::string& path) {
  auto absolute = Absolute(path);
  if (!absolute) return Fail(absolute.error());
  const std::string& abs = *absolute;
  if (abs.empty() || abs.size() >= PATH_MAX || abs.find('\0') != std::string::npos) {
    return Fail("register " + path + ": invalid path");
  }
  static std::once_flag once;
  std::call_once(once, InstallHandlers);
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_slots[i].path, abs.c_str(), abs.size() + 1);
    g_slots[i].state.store(kArmed);
    return RemoveOnInterrupt(i);
  }
  return Fail("register " + path + ": too many files to remove on interrupt");
}

void RemoveOnInterrupt::Release() {
  if (slot_ < 0) return;
  Slot& s = g_slots[slot_];
  slot_ = -1;
  // A handler running on another thread owns the slot until it has removed
  // the path; wait for it rather than let the slot be reused under it.
  for (;;) {
    int armed = kArmed;
    if (s.state.compare_exchange_weak(armed, kFree)) return;
  }
}

}  // namespace qarn::platform
