/*
 * Builds the fixed prefix texts of a log line from a deployment record, with "-" for empty values.
 * Given an address lookup, LineTexts::From defers the host text until some copy is first read.
 */
#include "services/logs/deployment.h"

#include <tuple>

namespace qarn::logs {
namespace {

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

std::string HostIPText(const Deployment& d) {
  if (d.in_container_platform && !d.pod_ipv4.empty()) return d.pod_ipv4;
  if (!d.local_ipv4.empty()) return d.local_ipv4;
  if (d.in_container_platform && !d.pod_ipv6.empty()) return d.pod_ipv6;
  if (!d.local_ipv6.empty()) return d.local_ipv6;
  return "-";
}

SharedText::SharedText(std::string text) : s_(std::make_shared<State>()) { s_->text = std::move(text); }

SharedText SharedText::Computed(std::function<std::string()> compute) {
  SharedText t;
  t.s_->compute = std::move(compute);
  return t;
}

const std::string& SharedText::get() const {
  // compute is assigned only in Computed, before the text is handed out, so this test needs no
  // lock. If compute throws, the once flag stays unset and the next get() tries again.
  if (s_->compute) {
    std::call_once(s_->once, [this] { s_->text = s_->compute(); });
  }
  return s_->text;
}

LineTexts LineTexts::From(const Deployment& d) {
  if (!d.local_ips) return LineTexts{HostIPText(d), orDash(d.cluster), orDash(d.stage)};
  // Captures d by value because the lookup may run after the caller's record is gone.
  return LineTexts{SharedText::Computed([d] {
                     Deployment resolved = d;
                     std::tie(resolved.local_ipv4, resolved.local_ipv6) = d.local_ips();
                     return HostIPText(resolved);
                   }),
                   orDash(d.cluster), orDash(d.stage)};
}

}  // namespace qarn::logs
