/*
 * Answers questions about the host: environment variables, files, interfaces and host name. Where
 * a replacement function is set it is called, otherwise the real platform. File paths get root in
 * front as plain text, so root "/host" and "/proc/x" give "/host/proc/x".
 */
#include "env/host_sources.h"

#include <cstdlib>

#include "platform/host_file.h"

namespace qarn::env {

std::string HostSources::Getenv(const std::string& name) const {
  if (getenv) return getenv(name);
  // An unset variable and an empty one both come back as "".
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<std::string> HostSources::ReadFile(std::string_view host_path, size_t max_bytes) const {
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
