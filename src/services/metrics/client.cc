/*
 * Implements the client through which metrics are declared and emitted. Define records a name with
 * its type under a prefix, and Emit looks that declaration up, builds an entity with its tags and
 * passes it to c_. Clients obtained through New or NewDefault come from a shared registry.
 */
#include "services/metrics/client.h"

#include <algorithm>
#include <mutex>

#include "services/metrics/registry.h"
#include "services/metrics/settings.h"

namespace qarn::metrics {

// Sorting makes equal maps give equal lists whatever their iteration order: {b:2, a:1} becomes
// a=1, b=2.
std::vector<T> Map2Tags(const TagMap& tags) {
  std::vector<T> out;
  out.reserve(tags.size());
  for (const auto& [k, v] : tags) out.push_back(T{k, v});
  std::sort(out.begin(), out.end(),
            [](const T& a, const T& b) { return a.Name != b.Name ? a.Name < b.Name : a.Value < b.Value; });
  return out;
}

// Each of server_, conf_, sender_ and c_ is built from the one before, so the class must declare
// them in that order.
MetricsClient::MetricsClient(std::string server, std::string namespace_prefix, bool ignore_check)
    : namespace_prefix_(std::move(namespace_prefix)),
      server_(std::move(server)),
      ignore_check_(ignore_check),
      conf_{server_, false},
      sender_(NewSender(conf_)),
      c_(sender_.get()) {}

MetricsClient& MetricsClient::New(const std::string& server, const std::string& namespace_prefix, bool ignore_check) {
  return SharedClient(&ClientRegistry::v1, server, namespace_prefix, ignore_check);
}

MetricsClient& MetricsClient::NewDefault(const std::string& namespace_prefix, bool ignore_check) {
  return New(DefaultMetricsAddress(), namespace_prefix, ignore_check);
}

MetricsClient& DefaultMetricsClient() {
  static MetricsClient* c = &MetricsClient::New(std::string(kFallbackAddress), "", false);
  return *c;
}

Status MetricsClient::Define(std::string_view name, std::string_view prefix, int32_t mt) {
  // Emit skips its lookup under the same flag, so nothing needs recording.
  if (ignore_check_) return {};
  if (prefix.empty()) prefix = namespace_prefix_;
  std::unique_lock lock(mu_);
  if (all_metrics_.Add(name, mt, prefix) != mt) return Fail("duplicated metrics name");
  return {};
}

Status MetricsClient::Emit(int32_t mt, std::string_view name, Result<double> v, std::string_view prefix,
                           const TagMap& tags) {
  if (prefix.empty()) prefix = namespace_prefix_;
  if (!ignore_check_) {
    // Declarations are read without the client's lock (see NameTypes).
    const int32_t declared = all_metrics_.Find(name, prefix);
    if (declared == NameTypes::kAbsent) return Fail("emit undefined metrics");
    if (declared != mt) return Fail("emit bad metrics type");
  }
  // Declaration errors take precedence over a failed value, which must be caught before v is
  // dereferenced below.
  if (!v) return Fail(v.error());
  std::vector<T> list = Map2Tags(tags);
  MetricEntity e;
  e.mt = mt;
  e.prefix = std::string(prefix);
  e.name = std::string(name);
  e.v = *v;
  e.ts = 0;
  // Comes after the checks, so a refused emit never reaches t_.
  e.tt = t_.GetOrCreate(list);
  return c_.Send(std::move(e));
}

}  // namespace qarn::metrics
