// qarn env: the deployment values a worker on this host would find, and the
// global tags its metrics would carry.
#include <string>

#include "tool/cli/args.h"
#include "tool/cli/command.h"
#include "tool/cli/output.h"
#include "services/env/env.h"
#include "worker/json/writer.h"
#include "services/metrics/start.h"
#include "services/metrics/tags.h"
#include "worker/process/services.h"

namespace qarn::cli {
namespace {

// The same text serves `qarn env --help` here and `qarn help env`, which prints the command's help
// field.
constexpr std::string_view kHelp = R"(usage: qarn env

Prints, as one JSON object, the deployment values that a worker started here
with this environment would detect, and the global tags of its metrics
samples. The values come from the same code the worker runs at start-up:
environment variables, the host's network interfaces and host files.

  EnvName PSM Cluster Stage PodName CurrentVersion   texts ("-" when unknown)
  InContainerPlatform                                true or false
  HostIP HostIPV4 HostIPV6                           the host's private addresses ("" when none)
  IDC PodIP Host DC                                  data centre, pod address, host and
                                                     data-centre tags of the metrics
  global_tags                                        the tag text every metrics sample
                                                     carries after its own tags

Exit status: 0, or 2 on a usage error.
)";

// The command line is settled first, so a usage error or --help returns before any Environment is
// built.
int RunEnv(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {}, {"help"});
  if (!args) return UsageError("env", args.error().message);
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }
  if (!args->positional().empty()) return UsageError("env", "takes no arguments");
  // Keep e alive to the end of the function: the tags and the address values below are still read
  // through it.
  env::Environment e{env::HostSources{}};
  const env::DeploymentValues& v = e.Values();
  std::string tags;
  // The environment's tags are converted to the form DeploymentGlobalTags takes, then written as
  // text. The string starts empty, so the result holds the global tags alone, without any tags of
  // a single sample.
  const auto global = metrics::DeploymentGlobalTags(worker::metricsDeploymentTags(e.MetricsTags()));
  metrics::AppendTags(tags, global);

  json::Writer w;
  w.BeginObject();
  // These keys are output that other programs may parse, and kHelp lists the same names, so change
  // both together.
  w.Key("EnvName").String(v.EnvName);
  w.Key("PSM").String(v.PSM);
  w.Key("Cluster").String(v.Cluster);
  w.Key("Stage").String(v.Stage);
  w.Key("PodName").String(v.PodName);
  w.Key("CurrentVersion").String(v.CurrentVersion);
  w.Key("InContainerPlatform").Bool(v.InContainerPlatform);
  // An empty address is a normal result and is still written: kHelp promises "" when the host has
  // none, so the object has the same keys on every host.
  w.Key("HostIP").String(e.HostIP());
  w.Key("HostIPV4").String(e.HostIPV4());
  w.Key("HostIPV6").String(e.HostIPV6());
  w.Key("IDC").String(e.IDC());
  w.Key("PodIP").String(e.GetPodIP());
  w.Key("Host").String(e.GetHost());
  w.Key("DC").String(e.GetDC());
  w.Key("global_tags").String(tags);
  w.EndObject();
  // Take the text only after EndObject, when the object is closed.
  Print(w.Take() + "\n");
  return kExitOK;
}

}  // namespace

const Command kEnvCommand{"env", "show the deployment values and metrics tags a worker here would use", kHelp,
                          RunEnv};

}  // namespace qarn::cli
