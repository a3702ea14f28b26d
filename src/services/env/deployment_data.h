// Deployment data: facts about the operator's network that differ from one
// deployment to the next and so are not built in. They come from a small
// text file named by the environment variable QARN_DEPLOYMENT_DATA:
//
//   # comment lines and blank lines are skipped
//   operator_ipv4 <IPv4 network, a /8>
//   operator_ipv6 <IPv6 network, a /40>
//   ppe_dc <data-centre code> <pre-production name>
//
// Fields are separated by spaces or tabs; a carriage return before the line
// feed is dropped. A line that does not fit (unknown key, wrong number of
// fields, a network that does not parse or has the wrong family or prefix
// length) is skipped and counted. For each key the first valid line wins.
// Without the file, every rule that needs one of these facts does not match.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/env/ip_address.h"

namespace qarn::env {

inline constexpr const char* kDeploymentDataVar = "QARN_DEPLOYMENT_DATA";
// The file is read only up to this size; a larger one is ignored whole.
inline constexpr size_t kMaxDeploymentDataBytes = 64 * 1024;

struct DeploymentData {
  std::optional<CIDR> operator_ipv4;  // a /8
  std::optional<CIDR> operator_ipv6;  // a /40
  // Pre-production names of data-centre codes, in file order.
  std::vector<std::pair<std::string, std::string>> ppe_dcs;
  size_t skipped_lines = 0;

  // PPEName is the pre-production name of a data-centre code, or nullptr.
  const std::string* PPEName(std::string_view dc) const;
  // OperatorIPv4FirstOctet is the decimal text of the operator IPv4 /8's
  // first octet ("" when not configured).
  std::string OperatorIPv4FirstOctet() const;
};

DeploymentData ParseDeploymentData(std::string_view text);

}  // namespace qarn::env
