// Start-up of the metrics client: the queue workers, the default agent
// address, the global tags and the periodic flush.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "services/metrics/tags.h"

namespace qarn::metrics {

// DeploymentTags are the deployment values the global tags describe, as the
// environment detection found them.
struct DeploymentTags {
  bool in_container_platform = false;
  std::string pod_name;   // "-" is used when empty
  std::string psm;        // KPX_PSM
  std::string stage;      // KPX_STAGE
  std::string pod_ip;
  std::string dc;
  std::string host;
  std::string cluster;    // tagged only when not empty
  std::string host_ipv6;  // tagged only when known
};

// Start runs once per process (later calls do nothing). It reads
// DEBUG_BASEKIT_METRICS and KPX_HOST_IP from the environment, starts the
// 200 ms flush and adds the global tags. The four detached queue workers
// start with the first batch queued (a worker that exits within
// milliseconds never creates them). It opens no socket: each sender finds
// the agent when it first sends.
//
// With a function, the tags are asked for when the global tags are first
// read or changed (see GlobalTags::Defer), on whichever thread that is.
void Start(const DeploymentTags& tags);
void Start(std::function<DeploymentTags()> tags);

// DeploymentGlobalTags lists the global tags for `tags` in their fixed
// order; AddDeploymentGlobalTags adds them (part of Start; separate so they
// can be checked alone).
std::vector<T> DeploymentGlobalTags(const DeploymentTags& tags);
void AddDeploymentGlobalTags(const DeploymentTags& tags);

}  // namespace qarn::metrics
