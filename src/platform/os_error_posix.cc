#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace qarn::platform {
namespace {

// strerror_r comes in two forms: the XSI one fills the buffer and returns a
// status, the GNU one returns the text (which may not be in the buffer).
[[maybe_unused]] const char* Pick(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* Pick(const char* text, const char*) { return text; }

}  // namespace

bool IsNotFound(OsCode code) { return code == ENOENT || code == ENOTDIR; }

OsCode LastOsCode() { return errno; }

std::string OsErrorText(OsCode code) {
  char buf[256] = {};
  const char* text = Pick(::strerror_r(code, buf, sizeof buf), buf);
  std::string out = (text != nullptr && *text != '\0') ? text : "unknown error " + std::to_string(code);
  // The system's texts start with a capital; the message style is lower case.
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

Error InvalidPathError(const char* op, const std::string& path) { return PathError(op, path, EINVAL); }

}  // namespace qarn::platform
