/*
 * Sends results to standard output and diagnostics to standard error through the platform layer.
 */
#include "tool/cli/output.h"

#include <string>

#include "platform/stdio.h"

namespace qarn::cli {

// Drops a write failure; use WriteStdout where it must reach the exit status.
void Print(std::string_view text) { (void)WriteStdout(AsBytes(text)); }

qarn::Status WriteStdout(ByteView data) {
  auto n = platform::StdoutWriter().Write(data);
  if (!n) return Fail(n.error());
  return {};
}

void StderrLine(std::string_view text) { platform::WriteStderr(std::string(text) + "\n"); }

void PrintError(std::string_view text) { platform::WriteStderr("qarn: " + std::string(text) + "\n"); }

}  // namespace qarn::cli
