// Deployment values: the service's name, cluster, stage and so on, from the
// environment, each with its fallbacks and default. Computed once at start.
#pragma once

#include <string>

#include "services/env/host_sources.h"

namespace qarn::env {

struct DeploymentValues {
  std::string EnvName = "prod";
  std::string PSM = "-";
  std::string Cluster = "default";
  std::string Stage = "-";
  std::string PodName = "-";
  std::string CurrentVersion = "-";
  bool InContainerPlatform = false;
};

DeploymentValues ReadDeploymentValues(const HostSources& src);

}  // namespace qarn::env
