/*
 * Fills each deployment value from the first non-empty environment variable in its list, else from
 * a default; an empty variable counts as unset.
 */
#include "services/env/deployment.h"

#include <initializer_list>

namespace qarn::env {
namespace {

// firstSet returns the first non-empty variable of `names`, else `fallback`.
std::string firstSet(const HostSources& src, std::initializer_list<const char*> names, const char* fallback) {
  for (const char* name : names) {
    std::string v = src.Getenv(name);
    if (!v.empty()) return v;
  }
  return fallback;
}

}  // namespace

DeploymentValues ReadDeploymentValues(const HostSources& src) {
  DeploymentValues v;
  // Only the exact text "1" counts; "true" does not.
  v.InContainerPlatform = src.Getenv("IS_KPX_DOCKER_ENV") == "1";
  v.EnvName = firstSet(src, {"SERVICE_ENV", "KPX_ENV"}, "prod");
  v.PSM = firstSet(src, {"LOAD_SERVICE_PSM", "PSM", "KPX_PSM"}, "-");
  v.Cluster = firstSet(src, {"SERVICE_CLUSTER"}, "default");
  // Outside the container platform KPX_STAGE is ignored and Stage keeps its "-".
  if (v.InContainerPlatform) v.Stage = firstSet(src, {"KPX_STAGE"}, "-");
  v.PodName = firstSet(src, {"MY_POD_NAME"}, "-");
  v.CurrentVersion = firstSet(src, {"CURRENT_VERSION"}, "-");
  return v;
}

}  // namespace qarn::env
