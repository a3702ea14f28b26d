// Tag values for metrics: host names derived from addresses, the data-centre
// tag of edge machines and the renaming of data centres on pre-production
// hosts.
#pragma once

#include <string>
#include <string_view>

#include "services/env/deployment_data.h"
#include "services/env/host_sources.h"

namespace qarn::env {

// IsVorlkHostname: the name already is a managed host name (it starts with
// "n", "p", "dc" or "g").
bool IsVorlkHostname(std::string_view name);

// HostIPToHost derives a host name from an address text: "10.1.2.3" gives
// "n1-002-003", another dotted address "n192-168-001-005", an address in the
// operator IPv4 range "p..."; "fdbd:" addresses give "1-p2-t3-n009" and the
// like; other texts come back unchanged, and an empty result is "-".
std::string HostIPToHost(std::string_view text, const DeploymentData& data);

// MatchEdgeDC reads the data centre from an edge machine description
// ("EDGE_MACHINE=edge-<site>-<dc>...", also with "external_edge" and
// "internal_edge"), matched at the start of the content; "" when it does
// not match.
std::string MatchEdgeDC(std::string_view content);

// ReadPPEFlagFromText returns the first line ended by a line feed whose
// lower-case form contains "ppe", without the line feed; "" when none.
std::string ReadPPEFlagFromText(std::string_view content);

// GetPPEFlag tells whether this is a pre-production host, and which kind:
// "ppe", a cluster name containing "ppe", or "" for none.
std::string GetPPEFlag(const HostSources& src);

// OverwriteDCForPPE renames a data centre on pre-production hosts.
std::string OverwriteDCForPPE(const std::string& dc, const HostSources& src, const DeploymentData& data);

}  // namespace qarn::env
