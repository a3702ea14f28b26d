// Errors of the operating system as qarn errors. Each system has one place
// that reads its error codes (os_error_posix.cc for errno values,
// os_error_win.cc for GetLastError and Winsock codes): which of them mean
// "not found" and the reason text of each. The errors are built from those
// once, in os_error.cc, so every facility reports a missing file, a full disk
// or a broken pipe the same way.
#pragma once

#include <string>

#include "common/error.h"

namespace qarn::platform {

// OsCode is one error code of the operating system: an errno value here.
#ifdef _WIN32
using OsCode = unsigned long;
#else
using OsCode = int;
#endif

// LastOsCode is the code the last failed system call of this thread left.
OsCode LastOsCode();

// OsErrorText is the system's reason for `code` in lower case ("no such file
// or directory"). Safe to call from several threads at once.
std::string OsErrorText(OsCode code);

// IsNotFound tells whether `code` says a path names nothing: a missing file,
// or a path through something that is not a directory. It is the one rule for
// "not found" on this system; the rest of the platform asks it.
bool IsNotFound(OsCode code);

// OsError builds "what: reason" with the bare reason in `cause`. Its kind is
// kNotFound where IsNotFound holds and kIo for everything else.
Error OsError(const std::string& what, OsCode code);

// PathError is OsError for an operation on a path: "op path: reason".
Error PathError(const char* op, const std::string& path, OsCode code);

// InvalidPathError rejects a path the system cannot name exactly (one holding
// a NUL byte would be cut short there and name another file), with the
// system's own "invalid argument" reason.
Error InvalidPathError(const char* op, const std::string& path);

}  // namespace qarn::platform
