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

namespace qarn::platform {

// FileReader reads a file from its start to its end, for callers that stream
// a file through a small buffer instead of holding all of it.
class FileReader : public Reader {
 public:
  // Open opens `path` for reading ("open PATH: ..." errors as ReadFile).
  static Result<FileReader> Open(const std::string& path);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;
  FileReader(const FileReader&) = delete;
  ~FileReader() override;

  // size is the size of a regular file when it was opened; nothing for pipes
  // and devices.
  std::optional<uint64_t> size() const { return size_; }
  Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  FileReader(int fd, std::string path, std::optional<uint64_t> size)
      : fd_(fd), path_(std::move(path)), size_(size) {}

  int fd_;
  std::string path_;
  std::optional<uint64_t> size_;
};

// ReadFile reads a whole file into memory.
Result<Bytes> ReadFile(const std::string& path);

// WriteFile creates or truncates `path` with permission bits `perm` (before
// the umask) and writes `data`. With `sync` the data is flushed to stable
// storage before the call returns.
Status WriteFile(const std::string& path, ByteView data, unsigned perm, bool sync = false);

// MkdirAll creates `dir` and any missing parents with permission bits `perm`.
Status MkdirAll(const std::string& dir, unsigned perm);

// Rename moves `from` over `to`, replacing any file already there.
Status Rename(const std::string& from, const std::string& to);

// Remove deletes a file; a missing file is not an error.
Status Remove(const std::string& path);

// SyncDir flushes a directory's entries (after a rename into it).
Status SyncDir(const std::string& dir);

// Absolute returns `path` made absolute against the working directory and
// cleaned lexically.
Result<std::string> Absolute(const std::string& path);

// Dir returns the directory part of `path` ("." when there is none), Base its
// last element; both clean the path lexically first.
std::string Dir(const std::string& path);
std::string Base(const std::string& path);
std::string Clean(const std::string& path);
std::string Join(const std::string& a, const std::string& b);
constexpr char kSeparator = '/';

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
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qarn::platform
