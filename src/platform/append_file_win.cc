/*
 * Appends to a file through the Win32 API, with the same results and error texts as the POSIX
 * calls would form. Open converts the path to wide characters and ignores the permission bits;
 * Write loops until the data is used up.
 */
#include <windows.h>

#include "platform/append_file.h"
#include "platform/os_error.h"
#include "platform/wide_win.h"

namespace qarn::platform {

Result<AppendFile> AppendFile::Open(const std::string& path, unsigned) {
  auto wide = win::WidePath(path);
  if (!wide) return Fail(InvalidPathError("open", path));
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end,
  // even with other writers, like O_APPEND.
  HANDLE h = ::CreateFileW(wide->c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, LastOsCode()));
  AppendFile f;
  f.handle_ = OsHandle(reinterpret_cast<OsHandle::Raw>(h));
  f.path_ = path;
  return f;
}

Status AppendFile::Write(ByteView data) {
  if (!is_open()) return Fail("write " + path_ + ": file already closed");
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5.
    DWORD want = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_.raw()), data.data(), want, &n, nullptr)) {
      return Fail(PathError("write", path_, LastOsCode()));
    }
    data = data.subspan(n);
  }
  return {};
}

}  // namespace qarn::platform
