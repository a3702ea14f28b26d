/*
 * Builds the link under a temporary name beside the final path and renames it into place, so a
 * reader of that path finds the old entry or the new link.
 */
#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/os_error.h"
#include "platform/symlink.h"

namespace qarn::platform {

Status ReplaceWithSymlink(const std::string& target, const std::string& link_path) {
  static std::atomic<unsigned> seq{0};
  const std::string tmp = link_path + ".lnk" + std::to_string(::getpid()) + "." + std::to_string(seq++);
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return Fail(PathError("symlink", tmp, errno));
  if (::rename(tmp.c_str(), link_path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", link_path, err));
  }
  return {};
}

}  // namespace qarn::platform
