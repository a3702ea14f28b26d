/*
 * Holds the process-wide metrics settings: the default address, the debug flag and the printer for
 * diagnostics. Address and printer share one reader-writer lock and are handed out as copies,
 * while the flag is a lone atomic. Diagnostics go to the installed printer, or to stderr with a
 * local time stamp.
 */
#include "metrics/settings.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "platform/log_file.h"
#include "platform/stdio.h"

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

void StderrLine(std::string_view line) {
  const platform::CivilTime t = platform::LocalTime(std::chrono::system_clock::now());
  // Six ints of at most 11 characters, six separators and the terminator need 73 bytes, so the
  // stamp is never cut and n is its true length.
  char stamp[80];
  int n = std::snprintf(stamp, sizeof(stamp), "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
  std::string text(stamp, n > 0 ? static_cast<size_t>(n) : 0);
  text.append(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  // One write, so lines of concurrent threads do not interleave.
  platform::WriteStderr(text);
}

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
    // Copied so that the printer runs without the lock and may itself call SetDiagnosticPrinter. A
    // printer that was just replaced can therefore still receive a line.
    printer = S().printer;
  }
  if (printer) {
    printer(line);
  } else {
    StderrLine(line);
  }
}

void SetDiagnosticPrinter(std::function<void(std::string_view)> printer) {
  std::unique_lock lock(S().mu);
  // An empty function brings back the stderr output.
  S().printer = std::move(printer);
}

}  // namespace qarn::metrics
