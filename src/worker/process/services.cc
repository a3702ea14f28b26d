#include "worker/process/services.h"

#include "services/env/env.h"
#include "services/logs/deployment.h"
#include "services/logs/liveness.h"
#include "services/logs/logger.h"
#include "services/metrics/start.h"
#include "services/metrics_sdk/sdk.h"

namespace qarn::worker {
namespace {

// The host addresses already prefer what the container platform hands the
// process, so they fill the local slots of the line's address choice. They
// are asked for by the first line, like the metrics tags by the first
// sample: a one-shot worker mostly exits before either.
logs::Deployment logDeployment(env::Environment& e) {
  const env::DeploymentValues& v = e.Values();
  return logs::Deployment{
      .psm = v.PSM,
      .cluster = v.Cluster,
      .stage = v.Stage,
      .env_name = v.EnvName,
      .pod_name = v.PodName,
      .in_container_platform = v.InContainerPlatform,
      .local_ips = [env = &e] { return std::pair{env->HostIPV4(), env->HostIPV6()}; },
  };
}

}  // namespace

metrics::DeploymentTags metricsDeploymentTags(const env::MetricsTagValues& v) {
  return metrics::DeploymentTags{
      .in_container_platform = v.in_container_platform,
      .pod_name = v.pod_name,
      .psm = v.psm,
      .stage = v.stage,
      .pod_ip = v.pod_ip,
      .dc = v.dc,
      .host = v.host,
      .cluster = v.cluster,
      .host_ipv6 = v.host_ipv6,
  };
}

// Dependency order: the deployment first (metrics tag with it), the metrics
// client and the metrics SDK before anything that emits, the logging library
// last.
void startServices() {
  env::Environment& environment = env::Start();
  metrics::Start([env = &environment] { return metricsDeploymentTags(env->MetricsTags()); });
  metrics_sdk::StartProcessSDK();
  logs::InitLogging(logDeployment(environment));
  logs::StartLivenessTask(environment.Values().EnvName);
}

}  // namespace qarn::worker
