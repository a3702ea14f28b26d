/*
 * Keeps the process-wide settings and routes diagnostic lines. The address and the printer share
 * one reader-writer lock, while the debug flag is a relaxed atomic, so testing it takes no lock.
 * Getters return copies, which stay valid after a later change.
 */
#include "services/metrics/settings.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "platform/notice.h"

namespace qarn::metrics {
namespace {

struct State {
  std::shared_mutex mu;
  std::string default_address{kFallbackAddress};
  std::function<void(std::string_view)> printer;
};

// Never destroyed: background threads may print while the process exits.
State& S() {
  static State* s = new State();
  return *s;
}

std::atomic<bool> g_debug{false};

}  // namespace

std::string DefaultMetricsAddress() {
  std::shared_lock lock(S().mu);
  return S().default_address;
}

void SetDefaultMetricsAddress(std::string addr) {
  std::unique_lock lock(S().mu);
  S().default_address = std::move(addr);
}

bool DebugEnabled() { return g_debug.load(std::memory_order_relaxed); }
void SetDebug(bool on) { g_debug.store(on, std::memory_order_relaxed); }

void PrintDiagnostic(std::string_view line) {
  std::function<void(std::string_view)> printer;
  {
    std::shared_lock lock(S().mu);
    // Copied so that the call runs without the lock: a printer may then call SetDiagnosticPrinter
    // without deadlocking. A printer just replaced can still receive a line already under way.
    printer = S().printer;
  }
  if (printer) {
    printer(line);
  } else {
    platform::WriteStderrNotice(line);
  }
}

void SetDiagnosticPrinter(std::function<void(std::string_view)> printer) {
  std::unique_lock lock(S().mu);
  S().printer = std::move(printer);
}

}  // namespace qarn::metrics
