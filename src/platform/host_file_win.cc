#include <windows.h>

#include <algorithm>

#include "platform/host_file.h"
#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/wide_win.h"

namespace qarn::platform {
namespace {

Error hostFileError(const std::string& path, const char* cause) {
  Error e("read " + path + ": " + cause, ErrorKind::kIo);
  e.cause = cause;
  return e;
}

// DriveRelative tells a rooted path without a drive or share ("/opt/x"):
// the host files of Unix deployments. On Windows such a path lands on the
// current drive, in a directory any user may create (C:\opt), so it names
// nothing this program should trust: such files count as absent.
bool DriveRelative(const std::string& path) {
  return !path.empty() && IsSeparator(path[0]) && VolumeName(path).empty();
}

}  // namespace

Result<std::string> ReadHostFile(const std::string& path, size_t max_bytes) {
  if (DriveRelative(path)) return Fail(PathError("read", path, ERROR_PATH_NOT_FOUND));
  auto wide = win::WidePath(path);
  if (!wide) return Fail(PathError("read", path, ERROR_INVALID_PARAMETER));
  // Backup semantics so a directory opens too (and is then refused below);
  // a named pipe opens without waiting for anything.
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("read", path, LastOsCode()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return Fail(hostFileError(path, "not a regular file"));
  }
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > max_bytes) {
    ::CloseHandle(h);
    return Fail(hostFileError(path, "file too large"));
  }
  // The file may grow meanwhile: read at most one byte past the cap to tell.
  std::string out(static_cast<size_t>(size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min(max_bytes + 1, out.size() * 2 + 64));
    }
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 30));
    if (!::ReadFile(h, out.data() + got, want, &n, nullptr)) {
      DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    got += n;
  }
  ::CloseHandle(h);
  if (got > max_bytes) return Fail(hostFileError(path, "file too large"));
  out.resize(got);
  return out;
}

bool PathExists(const std::string& path) {
  if (DriveRelative(path)) return false;
  auto wide = win::WidePath(path);
  if (!wide) return false;
  if (::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD err = ::GetLastError();
  // A name the system cannot even form names nothing either.
  return !IsNotFound(err) && err != ERROR_INVALID_NAME;
}

}  // namespace qarn::platform
