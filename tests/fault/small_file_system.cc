/*
 * Mounts a size-capped tmpfs and fills it, so tests meet the kernel's own errors. The constructor
 * records a failed mount instead of throwing, so callers check mounted() first.
 */
#include "small_file_system.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qarn::fault {

namespace {
constexpr char kOptions[] = "size=64k";
}  // namespace

SmallFileSystem::SmallFileSystem(std::string dir) : dir_(std::move(dir)) {
  ::mkdir(dir_.c_str(), 0755);
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, kOptions) == 0) {
    mounted_ = true;
  } else {
    error_ = std::strerror(errno);
  }
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH takes the mount out of the tree even while a file on it is still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::SetReadOnly(bool ro) {
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | (ro ? MS_RDONLY : 0), kOptions) == 0;
}

::testing::AssertionResult FillWith(const std::string& filler) {
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return ::testing::AssertionFailure() << "open " << filler << ": " << std::strerror(errno);
  // Whole blocks first, then byte by byte into the last partial one.
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  // Saved before close, which may overwrite errno; it holds the reason the last one-byte write
  // failed.
  const int err = errno;
  ::close(fd);
  if (err != ENOSPC) return ::testing::AssertionFailure() << "filling stopped on: " << std::strerror(err);
  return ::testing::AssertionSuccess();
}

}  // namespace qarn::fault
