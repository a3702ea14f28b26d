// Where the environment library reads the host from: environment variables,
// host files, the network interfaces and the host name. The default reads
// the real process environment and the real paths; tests give a root
// directory that prefixes every host path and a fake environment.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/net_interfaces.h"

namespace qarn::env {

// Caps on what is read from one host file; a larger file counts as unreadable.
inline constexpr size_t kMaxSegmentFileBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxSmallHostFileBytes = 64 * 1024;

struct HostSources {
  // Prefix of every host path ("/opt/..."); empty for the real file system.
  std::string root;
  // Environment lookup; "" for an unset variable. Empty means the process
  // environment.
  std::function<std::string(const std::string&)> lookup_env;
  // Interface listing and host name; empty means the system's.
  std::function<Result<std::vector<platform::NetInterface>>()> list_interfaces;
  std::function<Result<std::string>()> host_name;

  std::string Getenv(const std::string& name) const;
  Result<std::string> ReadFile(std::string_view host_path, size_t max_bytes) const;
  bool Exists(std::string_view host_path) const;
  Result<std::vector<platform::NetInterface>> Interfaces() const;
  Result<std::string> HostName() const;
};

}  // namespace qarn::env
