/*
 * Parses the deployment text line by line: each line is split into fields, matched against the
 * known keys and then stored, or counted as skipped. The lookups read the parsed result.
 */
#include "services/env/deployment_data.h"

namespace qarn::env {
namespace {

// The views point into the text of `line` and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    // After trailing blanks start equals pos, so no empty field is added.
    if (pos > start) out.push_back(line.substr(start, pos - start));
  }
  return out;
}

}  // namespace

const std::string* DeploymentData::PPEName(std::string_view dc) const {
  for (const auto& [code, name] : ppe_dcs) {
    if (code == dc) return &name;
  }
  return nullptr;
}

std::string DeploymentData::OperatorIPv4FirstOctet() const {
  if (!operator_ipv4) return "";
  return std::to_string(operator_ipv4->network.b[0]);
}

DeploymentData ParseDeploymentData(std::string_view text) {
  DeploymentData out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = fields(line);
    if (f.empty() || f[0][0] == '#') continue;
    bool ok = false;
    if ((f[0] == "operator_ipv4" || f[0] == "operator_ipv6") && f.size() == 2) {
      bool v4 = f[0] == "operator_ipv4";
      auto net = ParseCIDR(f[1]);
      if (net && net->network.size == (v4 ? 4 : 16) && net->bits == (v4 ? 8 : 40)) {
        auto& slot = v4 ? out.operator_ipv4 : out.operator_ipv6;
        // A second valid network is ignored but does not count as skipped.
        if (!slot) slot = *net;
        ok = true;
      }
    } else if (f[0] == "ppe_dc" && f.size() == 3) {
      // A repeated code keeps its first name.
      if (out.PPEName(f[1]) == nullptr) out.ppe_dcs.emplace_back(std::string(f[1]), std::string(f[2]));
      ok = true;
    }
    if (!ok) ++out.skipped_lines;
  }
  return out;
}

}  // namespace qarn::env
