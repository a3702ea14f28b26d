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

std::string Quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qarn::metrics
