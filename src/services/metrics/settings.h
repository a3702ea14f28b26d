// Process-wide settings of the metrics client: the default agent address,
// the debug flag and where diagnostic lines go.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qarn::metrics {

inline constexpr std::string_view kFallbackAddress = "127.0.0.1:9123";

// DefaultMetricsAddress is "127.0.0.1:9123" unless start-up replaced it
// with the host's address (KPX_HOST_IP).
std::string DefaultMetricsAddress();
void SetDefaultMetricsAddress(std::string addr);

// DebugEnabled turns on the "[DEBUG] basekit/metrics: ..." lines.
bool DebugEnabled();
void SetDebug(bool on);

// PrintDiagnostic writes one line. By default it goes to standard error,
// prefixed with the date and time ("2006/01/02 15:04:05 "); standard output
// belongs to the worker's response. SetDiagnosticPrinter replaces the
// destination (an empty function restores the default).
void PrintDiagnostic(std::string_view line);
void SetDiagnosticPrinter(std::function<void(std::string_view)> printer);

}  // namespace qarn::metrics
