// Private address discovery: which networks count as private, and the
// host's addresses in them.
#pragma once

#include <vector>

#include "services/env/deployment_data.h"
#include "services/env/ip_address.h"
#include "platform/net_interfaces.h"

namespace qarn::env {

class PrivateRanges {
 public:
  // The fixed private networks plus the operator's ranges when configured,
  // in the order they are tried.
  explicit PrivateRanges(const DeploymentData& data);
  bool IsPrivateIP(const IPBytes& ip) const;
  const std::vector<CIDR>& ranges() const { return ranges_; }

 private:
  std::vector<CIDR> ranges_;
};

// CollectPrivateIPs returns, in interface order and then address order, the
// addresses of interfaces that are up and not loopback interfaces, that have
// a network mask, are not loopback addresses and lie in a private range.
std::vector<IPBytes> CollectPrivateIPs(const std::vector<platform::NetInterface>& ifaces,
                                       const PrivateRanges& ranges);

}  // namespace qarn::env
