#include "services/metrics/registry.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "services/metrics/client.h"
#include "services/metrics/client_v2.h"
#include "platform/background.h"

namespace qarn::metrics {

ClientRegistry& Registry() {
  static auto* r = new ClientRegistry();
  return *r;
}

std::string RegistryKey(std::string_view server, std::string_view prefix, bool flag) {
  std::string key(server);
  key.push_back('|');
  key.append(prefix);
  key.append(flag ? "|true" : "|false");
  return key;
}

void FlushClients() {
  std::vector<MetricsClient*> v1;
  std::vector<MetricsClientV2*> v2;
  {
    std::shared_lock lock(Registry().mu);
    for (auto& [key, c] : Registry().v1) v1.push_back(c);
    for (auto& [key, c] : Registry().v2) {
      if (!c->flush_loop_running()) v2.push_back(c);
    }
  }
  // This runs on the shared scheduler thread: the clients' own senders do
  // the writing.
  for (MetricsClient* c : v1) c->PeriodicFlush();
  for (MetricsClientV2* c : v2) c->PeriodicFlush();
}

void StartPeriodicFlush() {
  // A guarded static rather than std::call_once, whose glibc form makes a
  // wake-up system call on every first run: start-up runs once per request.
  [[maybe_unused]] static const bool started = [] {
    platform::StartPeriodicTask("metrics flush", std::chrono::milliseconds(200), FlushClients);
    return true;
  }();
}

}  // namespace qarn::metrics
