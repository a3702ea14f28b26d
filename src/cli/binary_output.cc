/*
 * Moves whole byte buffers between the tools and files or the standard streams; a missing output
 * path selects standard output, while for input the name "-" selects standard input.
 */
#include "cli/binary_output.h"

#include "cli/output.h"
#include "platform/file.h"
#include "platform/stdio.h"

namespace qarn::cli {

Status WriteBinaryOutput(const std::optional<std::string>& out, ByteView data) {
  if (out) return platform::WriteFile(*out, data, 0644);
  if (platform::StdoutIsTerminal()) {
    return Fail(std::to_string(data.size()) + " binary bytes not written to a terminal; use --out FILE or a pipe");
  }
  return WriteStdout(data);
}

Result<Bytes> ReadInputFile(const std::string& path) {
  if (path == "-") return ReadAll(platform::StdinReader());
  return platform::ReadFile(path);
}

}  // namespace qarn::cli
