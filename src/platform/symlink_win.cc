/*
 * Creates the link under a temporary name beside the final path, then moves it over whatever file
 * or link is there.
 */
#include <windows.h>

#include <atomic>

#include "platform/os_error.h"
#include "platform/symlink.h"
#include "platform/wide_win.h"

namespace qarn::platform {

Status ReplaceWithSymlink(const std::string& target, const std::string& link_path) {
  static std::atomic<unsigned> seq{0};
  // The process id and the counter keep concurrent calls from picking the same temporary name.
  const std::string tmp =
      link_path + ".lnk" + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(seq++);
  auto wtarget = win::Widen(target);
  auto wtmp = win::WidePath(tmp);
  auto wlink = win::WidePath(link_path);
  // An embedded NUL would cut the target short at c_str(); WidePath already refuses one in the
  // other two paths.
  if (!wtarget || !wtmp || !wlink || target.find('\0') != std::string::npos) {
    return Fail(InvalidPathError("symlink", tmp));
  }
  // Links need developer mode or a privilege; without either this fails
  // and the caller goes on without the link.
  if (!::CreateSymbolicLinkW(wtmp->c_str(), wtarget->c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return Fail(PathError("symlink", tmp, LastOsCode()));
  }
  if (!::MoveFileExW(wtmp->c_str(), wlink->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Taken before DeleteFileW, which may set a new last error.
    const DWORD err = ::GetLastError();
    ::DeleteFileW(wtmp->c_str());
    return Fail(PathError("rename", link_path, err));
  }
  return {};
}

}  // namespace qarn::platform
