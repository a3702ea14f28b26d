#include "metrics/settings.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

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
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string text(stamp, n);
  text.append(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  // One write, so lines of concurrent threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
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
  S().printer = std::move(printer);
}

}  // namespace qarn::metrics
