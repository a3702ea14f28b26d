// File-system facilities. Everything the libraries and the worker need from the
// operating system's file system goes through here, so a port touches only this
// directory. Errors read like "open /a/b: no such file or directory": the
// message names the operation and the path, `cause` holds the bare reason, and
// a missing file or directory has kind kNotFound.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/io.h"
#include "platform/handle.h"
#include "platform/path.h"

namespace qarn::platform {

// FileMode is the access a new file or directory gets, written as POSIX
// permission bits (0600: the owner alone; 0644: everyone may read). Systems
// without such bits map the owner-only modes to a private file and treat the
// rest as the default.
using FileMode = unsigned;

// FileReader reads a file from its start to its end, for callers that stream
// a file through a small buffer instead of holding all of it.
class FileReader : public Reader {
 public:
  // Open opens `path` for reading ("open PATH: ..." errors as ReadFile).
  static Result<FileReader> Open(const std::string& path);
  FileReader(FileReader&& other) noexcept = default;
  FileReader& operator=(FileReader&&) = delete;
  FileReader(const FileReader&) = delete;

  // size is the size of a regular file when it was opened; nothing for pipes
  // and devices.
  std::optional<uint64_t> size() const { return size_; }
  Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  FileReader(OsHandle file, std::string path, std::optional<uint64_t> size)
      : file_(std::move(file)), path_(std::move(path)), size_(size) {}

  OsHandle file_;
  std::string path_;
  std::optional<uint64_t> size_;
};

// FileReplacer writes the new contents of `target` into a temporary file
// beside it and renames that over `target` only on Commit, so a reader of
// `target` sees the old file or the whole new one, never a part. Dropped
// without Commit, the temporary file is removed and `target` is untouched.
// A target that exists but is not a regular file (a device such as
// /dev/null, a pipe) is written in place instead, as nothing can be renamed
// over it; a symbolic link is followed to the file it names. Errors name
// `target` ("open OUT: permission denied"), not the temporary file.
class FileReplacer : public Writer {
 public:
  static Result<FileReplacer> Create(const std::string& target, FileMode perm);
  FileReplacer(FileReplacer&& other) noexcept;
  FileReplacer& operator=(FileReplacer&&) = delete;
  FileReplacer(const FileReplacer&) = delete;
  ~FileReplacer() override;

  Result<size_t> Write(ByteView in) override;
  // SetPermissions gives the new file exactly the bits `perm` (no umask
  // applies), for a caller that keeps the mode of the file it replaces. A
  // no-op where files have no such bits.
  Status SetPermissions(FileMode perm);
  // Commit flushes the file to stable storage, closes it and moves it over
  // the target, so a crash leaves the old file or the whole new one.
  Status Commit();
  // temp_path is the temporary file's name (empty when written in place).
  const std::string& temp_path() const { return temp_; }

 private:
  FileReplacer(OsHandle file, std::string target, std::string temp)
      : file_(std::move(file)), target_(std::move(target)), temp_(std::move(temp)) {}

  OsHandle file_;
  std::string target_;  // the file to replace (a link resolved)
  std::string temp_;    // removed unless committed
};

// ReadFile reads a whole file into memory.
Result<Bytes> ReadFile(const std::string& path);

// WriteFile creates or truncates `path` with mode `perm` (before the umask)
// and writes `data`. With `sync` the data is flushed to stable
// storage before the call returns.
Status WriteFile(const std::string& path, ByteView data, FileMode perm, bool sync = false);

// PermissionBits returns the permission bits of the file `path` names (a
// symbolic link followed); a missing file has kind kNotFound. Systems
// without such bits answer 0644 for any file that exists.
Result<FileMode> PermissionBits(const std::string& path);

// MkdirAll creates `dir` and any missing parents with mode `perm`.
Status MkdirAll(const std::string& dir, FileMode perm);

// Rename moves `from` over `to`, replacing any file already there.
Status Rename(const std::string& from, const std::string& to);

// Remove deletes a file; a missing file is not an error.
Status Remove(const std::string& path);

// SyncDir flushes a directory's entries (after a rename into it).
Status SyncDir(const std::string& dir);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // symbolic links are never directories here
};

// ListDir returns the entries of `dir` sorted by name, without "." and "..".
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// Lstat tells whether `path` is a directory, without following a final link.
Result<bool> IsDirNoFollow(const std::string& path);

// FileLock holds an exclusive advisory lock on a lock file until destroyed.
// The lock is between processes (and between open file descriptions within
// one), and the kernel drops it if the holder dies.
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& lock_path);
  FileLock(FileLock&& o) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;

 private:
  // Closing the lock file releases the lock.
  explicit FileLock(OsHandle file) : file_(std::move(file)) {}
  OsHandle file_;
};

}  // namespace qarn::platform
