// The process's registry of shared clients and the periodic flush that
// serves every client without a flush loop of its own.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qarn::metrics {

class MetricsClient;
class MetricsClientV2;

struct ClientRegistry {
  std::shared_mutex mu;  // one lock for both maps
  std::map<std::string, MetricsClientV2*, std::less<>> v2;
  std::map<std::string, MetricsClient*, std::less<>> v1;
};
ClientRegistry& Registry();

// RegistryKey is server "|" prefix "|" ("true" or "false").
std::string RegistryKey(std::string_view server, std::string_view prefix, bool flag);

// The shared client of (server, prefix, flag) in the registry's map
// `clients`, made on first use. Shared clients live as long as the process.
template <typename Client>
Client& SharedClient(std::map<std::string, Client*, std::less<>> ClientRegistry::*clients, const std::string& server,
                     const std::string& prefix, bool flag) {
  std::string key = RegistryKey(server, prefix, flag);
  ClientRegistry& registry = Registry();
  std::unique_lock lock(registry.mu);
  auto& map = registry.*clients;
  auto it = map.find(key);
  if (it != map.end()) return *it->second;
  auto* c = new Client(server, prefix, flag);
  map.emplace(std::move(key), c);
  return *c;
}

// FlushClients hands the batches of every client that has no flush loop of
// its own to that client's sender; it never waits for a socket.
void FlushClients();

// StartPeriodicFlush runs FlushClients every 200 ms for the life of the
// process (once; later calls do nothing).
void StartPeriodicFlush();

}  // namespace qarn::metrics
