/*
 * Joins an operation, a path and the system's reason text into one Error whose kind depends on
 * IsNotFound.
 */
#include "platform/os_error.h"

namespace qarn::platform {

Error OsError(const std::string& what, OsCode code) {
  std::string cause = OsErrorText(code);
  Error e(what + ": " + cause, IsNotFound(code) ? ErrorKind::kNotFound : ErrorKind::kIo);
  // Moved only now because the message above still reads it.
  e.cause = std::move(cause);
  return e;
}

Error PathError(const char* op, const std::string& path, OsCode code) {
  return OsError(std::string(op) + " " + path, code);
}

}  // namespace qarn::platform
