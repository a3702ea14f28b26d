// startServices starts the process-wide service libraries (environment
// detection, metrics, logging) before the worker reads its request. None of
// them reads standard input or writes standard output.
#pragma once

#include "services/env/env.h"
#include "services/metrics/start.h"

namespace qarn::worker {

void startServices();

// metricsDeploymentTags is what the metrics global tags are made of, from
// the environment detection's values (`qarn env` shows the same).
metrics::DeploymentTags metricsDeploymentTags(const env::MetricsTagValues& v);

}  // namespace qarn::worker
