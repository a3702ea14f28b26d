/*
 * Wraps the Win32 calls for appending to a file, moving a new symbolic link into place, splitting
 * a time into local calendar fields and testing for an environment variable. An AppendFile owns
 * one handle: Open sets it, Write uses it, and Close resets it to -1, the value that marks the
 * object as closed. The destructor and move assignment go through Close, so a handle is released
 * once.
 */
#include <windows.h>

#include <time.h>

#include <atomic>
#include <string>

#include "platform/log_file.h"
#include "platform/os_error.h"
#include "platform/wide_win.h"

namespace qarn::platform {
namespace {

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

AppendFile::~AppendFile() { Close(); }

// The source is set to -1 so that its destructor does not close the handle now owned here.
AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  // Without this test a self-assignment would close the handle it is meant to keep.
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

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
  f.handle_ = reinterpret_cast<intptr_t>(h);
  f.path_ = path;
  return f;
}

Status AppendFile::Write(ByteView data) {
  if (handle_ == -1) return Fail("write " + path_ + ": file already closed");
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so one write is capped at 1 GiB: a 3 GiB view goes out as
    // three writes, and another writer's data may land between them.
    DWORD want = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!::WriteFile(H(handle_), data.data(), want, &n, nullptr)) {
      return Fail(PathError("write", path_, LastOsCode()));
    }
    data = data.subspan(n);
  }
  return {};
}

void AppendFile::Close() {
  if (handle_ != -1) {
    ::CloseHandle(H(handle_));
    handle_ = -1;
  }
}

Status ReplaceWithSymlink(const std::string& target, const std::string& link_path) {
  static std::atomic<unsigned> seq{0};
  // The process ID keeps processes apart and the counter keeps calls within one process apart, so
  // concurrent replacements do not share a temporary name.
  const std::string tmp =
      link_path + ".lnk" + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(seq++);
  auto wtarget = win::Widen(target);
  auto wtmp = win::WidePath(tmp);
  auto wlink = win::WidePath(link_path);
  if (!wtarget || !wtmp || !wlink || target.find('\0') != std::string::npos) {
    return Fail(InvalidPathError("symlink", tmp));
  }
  // Links need developer mode or a privilege; without either this fails
  // and the caller goes on without the link.
  if (!::CreateSymbolicLinkW(wtmp->c_str(), wtarget->c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return Fail(PathError("symlink", tmp, LastOsCode()));
  }
  if (!::MoveFileExW(wtmp->c_str(), wlink->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // DeleteFileW may overwrite the thread's last error, so it is saved first.
    const DWORD err = ::GetLastError();
    ::DeleteFileW(wtmp->c_str());
    return Fail(PathError("rename", link_path, err));
  }
  return {};
}

CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  __time64_t secs = ms / 1000;
  int milli = int(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1500 ms gives -1 s and
  // -500 ms, which becomes -2 s and 500 ms.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  struct tm tm {};
  _localtime64_s(&tm, &secs);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   milli, tm.tm_yday};
}

bool HasEnv(const char* name) {
  auto wide = win::Widen(name);
  if (!wide) return false;
  ::SetLastError(ERROR_SUCCESS);
  // One wide character is enough: a non-empty value does not fit and yields the size it needs,
  // while an empty one yields 0 with the last error still cleared, so it counts as set.
  wchar_t probe[1];
  DWORD n = ::GetEnvironmentVariableW(wide->c_str(), probe, 1);
  return n != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace qarn::platform
