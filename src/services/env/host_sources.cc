/*
 * Reads the environment, interfaces and host name through an injected function where one is set,
 * else through the platform layer; file paths get the root prefix.
 */
#include "services/env/host_sources.h"

#include "platform/environment.h"
#include "platform/host_file.h"

namespace qarn::env {

std::string HostSources::Getenv(const std::string& name) const {
  if (lookup_env) return lookup_env(name);
  // An unset variable and an empty one look the same to callers.
  return platform::GetEnv(name).value_or("");
}

Result<std::string> HostSources::ReadFile(std::string_view host_path, size_t max_bytes) const {
  // Plain concatenation: root "/tmp/t" with "/opt/x" gives "/tmp/t/opt/x".
  return platform::ReadHostFile(root + std::string(host_path), max_bytes);
}

bool HostSources::Exists(std::string_view host_path) const {
  return platform::PathExists(root + std::string(host_path));
}

Result<std::vector<platform::NetInterface>> HostSources::Interfaces() const {
  if (list_interfaces) return list_interfaces();
  return platform::ListInterfaces();
}

Result<std::string> HostSources::HostName() const {
  if (host_name) return host_name();
  return platform::HostName();
}

}  // namespace qarn::env
