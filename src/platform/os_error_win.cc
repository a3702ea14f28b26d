/*
 * Turns Windows and Winsock error codes into reason texts and decides which of them mean not
 * found. OsErrorText asks CommonText for a fixed wording first and falls back on FormatMessageW,
 * whose text it trims to a single line. Both families of codes fit one switch because Winsock
 * numbers start at 10000, apart from the system codes handled here. winsock2.h must come before
 * windows.h, which may otherwise bring in the older, clashing Winsock header.
 */
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "platform/os_error.h"
#include "platform/wide_win.h"

namespace qarn::platform {
namespace {

// The common failures read the same on every system, so messages, logs and
// callers that match on the cause see one text whatever the platform; the
// rest use the system's own text.
const char* CommonText(OsCode code) {
  // Tested first because IsNotFound also holds for this code and would give it the missing-file
  // text.
  if (code == ERROR_DIRECTORY) return "not a directory";
  if (IsNotFound(code)) return "no such file or directory";
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case WSAEACCES:
      return "permission denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "file is in use by another process";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "file exists";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return "broken pipe";
    case ERROR_INVALID_HANDLE:
    case WSAENOTSOCK:
      return "bad file descriptor";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    case ERROR_DIR_NOT_EMPTY:
      return "directory not empty";
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case WSAEINVAL:
      return "invalid argument";
    case ERROR_FILENAME_EXCED_RANGE:
      return "file name too long";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "cannot allocate memory";
    case ERROR_NOT_SUPPORTED:
    case WSAEOPNOTSUPP:
      return "operation not supported";
    case WSAESOCKTNOSUPPORT:
      return "socket type not supported";
    case WSAEAFNOSUPPORT:
      return "address family not supported by protocol";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAEWOULDBLOCK:
      return "resource temporarily unavailable";
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAEMSGSIZE:
      return "message too long";
    case WSAENOBUFS:
      return "no buffer space available";
    case WSAETIMEDOUT:
      return "connection timed out";
    default:
      return nullptr;
  }
}

}  // namespace

bool IsNotFound(OsCode code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

// Call it right after the failure, since a later system call on the thread can overwrite the
// value.
OsCode LastOsCode() { return ::GetLastError(); }

std::string OsErrorText(OsCode code) {
  if (const char* text = CommonText(code)) return text;
  // FormatMessageW allocates per call: safe from several threads at once.
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory it allocates, hence the address
  // of buf under a cast. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    // US English may not be installed; language 0 lets the system pick one it has.
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string out;
  if (n != 0 && buf != nullptr) out = win::Narrow(std::wstring_view(buf, n));
  // The system allocated this buffer for the caller to release, and out holds its own converted
  // text by now.
  if (buf != nullptr) ::LocalFree(buf);
  // One line, no final full stop: the system's texts end in ".\r\n".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  // Line breaks inside a longer message become spaces, keeping the reason on one line.
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (out.empty()) return "unknown error " + std::to_string(code);
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

Error InvalidPathError(const char* op, const std::string& path) {
  // CommonText maps this code to "invalid argument", so the reason reads as EINVAL does elsewhere.
  return PathError(op, path, ERROR_INVALID_PARAMETER);
}

}  // namespace qarn::platform
