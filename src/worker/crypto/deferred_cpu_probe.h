// OpenSSL's processor probe, moved from process start to OpenSSL's own
// initialisation (see deferred_cpu_probe.cc).
#pragma once

namespace qarn::crypto {

// CpuProbeRan tells whether OpenSSL's processor probe has run in this
// process. Only meaningful where deferred_cpu_probe.cc is linked.
bool CpuProbeRan();

}  // namespace qarn::crypto
