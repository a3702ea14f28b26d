#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/wide_win.h"

namespace qarn::platform {
namespace {

HANDLE H(const OsHandle& h) { return reinterpret_cast<HANDLE>(h.raw()); }

// Every open file shares reading, writing and deleting: a keystore or a
// lock file can then be replaced or removed while another process reads it,
// as on POSIX systems.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// PrivateSecurity is a security descriptor that gives the current user, and
// nobody else, full access: the counterpart of an owner-only mode (0600,
// 0700). Built once per call; the buffers live as long as the object.
class PrivateSecurity {
 public:
  bool Init() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD len = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    user_.reset(new unsigned char[len == 0 ? 1 : len]);
    BOOL ok = len != 0 && ::GetTokenInformation(token, TokenUser, user_.get(), len, &len);
    ::CloseHandle(token);
    if (!ok) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.get())->User.Sid;
    DWORD acl_len = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
    acl_.reset(new unsigned char[acl_len]);
    auto* acl = reinterpret_cast<PACL>(acl_.get());
    if (!::InitializeAcl(acl, acl_len, ACL_REVISION)) return false;
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, sid)) {
      return false;
    }
    if (!::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION)) return false;
    if (!::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE)) return false;
    // Protected: the parent directory's inheritable entries do not widen it.
    if (!::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return false;
    sa_.nLength = sizeof(sa_);
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
    return true;
  }
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }

 private:
  std::unique_ptr<unsigned char[]> user_;
  std::unique_ptr<unsigned char[]> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

// IsPrivate tells whether `perm` keeps everyone but the owner out.
bool IsPrivate(FileMode perm) { return (perm & 077) == 0; }

// Open opens `path` with CreateFileW (handles are never inherited); the
// handle is invalid on failure and LastOsCode tells why.
OsHandle Open(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL,
              SECURITY_ATTRIBUTES* sa = nullptr) {
  HANDLE h = ::CreateFileW(path.c_str(), access, kShareAll, sa, disposition, flags, nullptr);
  return h == INVALID_HANDLE_VALUE ? OsHandle() : OsHandle(reinterpret_cast<OsHandle::Raw>(h));
}

// Creates `path` with the access `perm` asks for (owner-only modes become a
// private file; other modes take the directory's defaults).
OsHandle Create(const std::wstring& path, DWORD disposition, FileMode perm, DWORD* err) {
  PrivateSecurity priv;
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (IsPrivate(perm)) {
    if (!priv.Init()) {
      *err = ::GetLastError();
      return OsHandle();
    }
    sa = priv.attributes();
  }
  // DELETE access, so a replacement file can be renamed through its handle.
  OsHandle h = Open(path, GENERIC_WRITE | DELETE, disposition, FILE_ATTRIBUTE_NORMAL, sa);
  *err = h.valid() ? 0 : ::GetLastError();
  return h;
}

// ReadSome reads into `out`; 0 at the end of a file or of a pipe whose
// writer has gone.
bool ReadSome(HANDLE h, uint8_t* out, size_t size, size_t* got) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (::ReadFile(h, out, want, &n, nullptr)) {
    *got = n;
    return true;
  }
  DWORD err = ::GetLastError();
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
    *got = 0;
    return true;
  }
  return false;
}

bool WriteAll(HANDLE h, ByteView data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), want, &n, nullptr)) return false;
    data = data.subspan(n);
  }
  return true;
}

std::optional<uint64_t> DiskFileSize(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  return (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

// MoveReplacing moves `from` over `to` durably: the rename replaces an
// existing file and is flushed before the call returns.
bool MoveReplacing(const std::wstring& from, const std::wstring& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// VerbatimPath is the \\?\ form of an absolute path, as renames by handle
// take it.
std::optional<std::wstring> VerbatimPath(const std::string& path) {
  auto abs = Absolute(path);
  if (!abs) return std::nullopt;
  if (abs->rfind("\\\\?\\", 0) == 0) return win::Widen(*abs);
  if (abs->size() >= 2 && IsSeparator((*abs)[0]) && IsSeparator((*abs)[1])) {
    return win::Widen("\\\\?\\UNC\\" + abs->substr(2));
  }
  return win::Widen("\\\\?\\" + *abs);
}

// RenameOpenFile moves the open file `h` over `to` with POSIX semantics:
// the name is replaced even while other processes hold the old file open
// (they keep reading the old contents). Systems before Windows 10 1607 (and
// some file systems) lack it; the caller then falls back to MoveFileExW.
bool RenameOpenFile(HANDLE h, const std::string& to) {
  auto target = VerbatimPath(to);
  if (!target) return false;
  struct RenameInfoEx {
    DWORD flags;
    HANDLE root;
    DWORD name_bytes;
    WCHAR name[1];
  };
  constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const size_t bytes = target->size() * sizeof(WCHAR);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[sizeof(RenameInfoEx) + bytes]());
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.get());
  info->flags = kReplaceIfExists | kPosixSemantics;
  info->root = nullptr;
  info->name_bytes = static_cast<DWORD>(bytes);
  std::memcpy(info->name, target->data(), bytes);
  return ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(sizeof(RenameInfoEx) + bytes)) != 0;
}

}  // namespace

Result<FileReader> FileReader::Open(const std::string& path) {
  auto wide = win::WidePath(path);
  if (!wide) return Fail(InvalidPathError("open", path));
  OsHandle file = qarn::platform::Open(*wide, GENERIC_READ, OPEN_EXISTING);
  if (!file.valid()) return Fail(PathError("open", path, LastOsCode()));
  auto size = DiskFileSize(H(file));
  return FileReader(std::move(file), path, size);
}

Result<size_t> FileReader::Read(std::span<uint8_t> out) {
  size_t n = 0;
  if (!ReadSome(H(file_), out.data(), out.size(), &n)) return Fail(PathError("read", path_, LastOsCode()));
  return n;
}

Result<Bytes> ReadFile(const std::string& path) {
  auto wide = win::WidePath(path);
  if (!wide) return Fail(InvalidPathError("open", path));
  OsHandle file = Open(*wide, GENERIC_READ, OPEN_EXISTING);
  if (!file.valid()) return Fail(PathError("open", path, LastOsCode()));
  Bytes out;
  if (auto size = DiskFileSize(H(file)); size && *size > 0) out.resize(static_cast<size_t>(*size));
  size_t len = 0;
  for (;;) {
    if (len == out.size() && len != 0) {
      // Full at the size the system gave: a small read confirms the end.
      uint8_t probe[512];
      size_t n = 0;
      if (!ReadSome(H(file), probe, sizeof probe, &n)) return Fail(PathError("read", path, LastOsCode()));
      if (n == 0) break;
      out.insert(out.end(), probe, probe + n);
      len += n;
    }
    if (len == out.size()) out.resize(std::max<size_t>(out.size() * 2, 64 * 1024));
    size_t n = 0;
    if (!ReadSome(H(file), out.data() + len, out.size() - len, &n)) {
      return Fail(PathError("read", path, LastOsCode()));
    }
    if (n == 0) break;
    len += n;
  }
  out.resize(len);
  return out;
}

Status WriteFile(const std::string& path, ByteView data, FileMode perm, bool sync) {
  auto wide = win::WidePath(path);
  if (!wide) return Fail(InvalidPathError("open", path));
  DWORD err = 0;
  OsHandle file = Create(*wide, CREATE_ALWAYS, perm, &err);
  if (!file.valid()) return Fail(PathError("open", path, err));
  if (!WriteAll(H(file), data)) return Fail(PathError("write", path, LastOsCode()));
  if (sync && !::FlushFileBuffers(H(file))) return Fail(PathError("sync", path, LastOsCode()));
  HANDLE h = reinterpret_cast<HANDLE>(file.release());
  if (!::CloseHandle(h)) return Fail(PathError("close", path, LastOsCode()));
  return {};
}

Result<FileMode> PermissionBits(const std::string& path) {
  auto wide = win::WidePath(path);
  if (!wide) return Fail(InvalidPathError("stat", path));
  if (::GetFileAttributesW(wide->c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Fail(PathError("stat", path, LastOsCode()));
  }
  return FileMode{0644};
}

Status MkdirAll(const std::string& dir, FileMode perm) {
  auto wide = win::WidePath(dir);
  if (!wide) return Fail(InvalidPathError("mkdir", dir));
  DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(PathError("mkdir", dir, ERROR_DIRECTORY));
  }
  std::string parent = Dir(dir);
  // Stop at a root ("C:\", "\\server\share") and at the working directory.
  const bool top = parent == dir || parent == VolumeName(parent) + "." || Base(parent) == std::string(1, kSeparator);
  if (!top) {
    if (auto s = MkdirAll(parent, perm); !s) return s;
  }
  PrivateSecurity priv;
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (IsPrivate(perm)) {
    if (!priv.Init()) return Fail(PathError("mkdir", dir, LastOsCode()));
    sa = priv.attributes();
  }
  if (!::CreateDirectoryW(wide->c_str(), sa) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(PathError("mkdir", dir, LastOsCode()));
  }
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  auto wfrom = win::WidePath(from);
  auto wto = win::WidePath(to);
  if (!wfrom || !wto) return Fail(InvalidPathError("rename", from + " " + to));
  // Through a handle first, so a target another process holds open for
  // reading is replaced as on POSIX systems; by name where that is missing.
  {
    OsHandle file = Open(*wfrom, DELETE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file.valid() && RenameOpenFile(H(file), to)) return {};
  }
  if (!MoveReplacing(*wfrom, *wto)) return Fail(PathError("rename", from + " " + to, LastOsCode()));
  return {};
}

Status Remove(const std::string& path) {
  auto wide = win::WidePath(path);
  if (!wide) return Fail(InvalidPathError("remove", path));
  if (!::DeleteFileW(wide->c_str())) {
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return Fail(PathError("remove", path, err));
  }
  return {};
}

Status SyncDir(const std::string& dir) {
  // A rename with MOVEFILE_WRITE_THROUGH is on disk when it returns, and
  // directories cannot be flushed on their own here. Checking that the
  // directory exists keeps the errors the same as elsewhere.
  auto wide = win::WidePath(dir);
  if (!wide) return Fail(InvalidPathError("open", dir));
  DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(PathError("open", dir, LastOsCode()));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Fail(PathError("open", dir, ERROR_DIRECTORY));
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  auto wide = win::WidePath(Join(dir, "*"));
  if (!wide || dir.find('\0') != std::string::npos) return Fail(InvalidPathError("open", dir));
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // An empty directory has no entry at all (not even "." on some file
    // systems); a path that is not a directory fails with the usual error.
    if (err == ERROR_FILE_NOT_FOUND) {
      DWORD attrs = ::GetFileAttributesW(win::WidePath(dir)->c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::vector<DirEntry>();
    }
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_INVALID_NAME) err = ERROR_PATH_NOT_FOUND;
    return Fail(PathError("open", dir, err));
  }
  std::vector<DirEntry> out;
  DWORD err = 0;
  do {
    std::string name = win::Narrow(data.cFileName);
    if (name == "." || name == "..") continue;
    // A link (a reparse point: symbolic link or junction) is never a
    // directory here, so a walk never leaves the tree through one.
    bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                  !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    out.push_back({std::move(name), is_dir});
  } while (::FindNextFileW(find, &data));
  err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return Fail(PathError("readdir", dir, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<bool> IsDirNoFollow(const std::string& path) {
  auto wide = win::WidePath(path);
  if (!wide) return Fail(InvalidPathError("lstat", path));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
    return Fail(PathError("lstat", path, LastOsCode()));
  }
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

Result<FileLock> FileLock::Acquire(const std::string& lock_path) {
  auto wide = win::WidePath(lock_path);
  if (!wide) return Fail(InvalidPathError("open", lock_path));
  OsHandle file = Open(*wide, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!file.valid()) return Fail(PathError("open", lock_path, LastOsCode()));
  // One byte far past any content, exclusive, waiting: held until the handle
  // is closed, and released by the system when the holder dies.
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFE;
  at.OffsetHigh = 0x7FFFFFFF;
  if (!::LockFileEx(H(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    return Fail(PathError("lock", lock_path, LastOsCode()));
  }
  return FileLock(std::move(file));
}

Result<FileReplacer> FileReplacer::Create(const std::string& target, FileMode perm) {
  auto wide = win::WidePath(target);
  if (!wide) return Fail(InvalidPathError("open", target));
  std::string real = target;
  // Follow a link to the file it names; write a device or pipe in place.
  OsHandle existing = Open(*wide, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (existing.valid()) {
    if (::GetFileType(H(existing)) != FILE_TYPE_DISK) {
      existing.Close();
      OsHandle file = Open(*wide, GENERIC_WRITE, OPEN_EXISTING);
      if (!file.valid()) return Fail(PathError("open", target, LastOsCode()));
      return FileReplacer(std::move(file), target, "");
    }
    DWORD attrs = ::GetFileAttributesW(wide->c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      wchar_t small[MAX_PATH];
      DWORD n = ::GetFinalPathNameByHandleW(H(existing), small, MAX_PATH, FILE_NAME_NORMALIZED);
      std::wstring resolved;
      if (n >= MAX_PATH) {
        resolved.resize(n);
        n = ::GetFinalPathNameByHandleW(H(existing), resolved.data(), n, FILE_NAME_NORMALIZED);
        resolved.resize(n);
      } else if (n > 0) {
        resolved.assign(small, n);
      }
      if (n == 0) return Fail(PathError("open", target, LastOsCode()));
      real = win::Narrow(resolved);
    }
  }
  existing.Close();
  const std::string stem =
      Join(Dir(real), "." + Base(real) + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-");
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = stem + std::to_string(counter.fetch_add(1));
    auto wtemp = win::WidePath(temp);
    if (!wtemp) return Fail(InvalidPathError("open", target));
    DWORD err = 0;
    OsHandle file = qarn::platform::Create(*wtemp, CREATE_NEW, perm, &err);
    if (file.valid()) return FileReplacer(std::move(file), real, std::move(temp));
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return Fail(PathError("open", target, err));
  }
  return Fail(PathError("open", target, ERROR_FILE_EXISTS));
}

FileReplacer::FileReplacer(FileReplacer&& other) noexcept
    : file_(std::move(other.file_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())) {}

FileReplacer::~FileReplacer() {
  file_.Close();
  if (!temp_.empty()) {
    if (auto wide = win::WidePath(temp_)) ::DeleteFileW(wide->c_str());
  }
}

Result<size_t> FileReplacer::Write(ByteView in) {
  if (!WriteAll(H(file_), in)) return Fail(PathError("write", target_, LastOsCode()));
  return in.size();
}

Status FileReplacer::SetPermissions(FileMode) { return {}; }

Status FileReplacer::Commit() {
  // The data reaches the disk before the rename makes it the target, so a
  // crash leaves the old file or the whole new one.
  if (!temp_.empty() && !::FlushFileBuffers(H(file_))) return Fail(PathError("sync", target_, LastOsCode()));
  const bool renamed = !temp_.empty() && RenameOpenFile(H(file_), target_);
  HANDLE h = reinterpret_cast<HANDLE>(file_.release());
  if (!::CloseHandle(h)) return Fail(PathError("close", target_, LastOsCode()));
  if (temp_.empty()) return {};
  if (renamed) {
    temp_.clear();
    return {};
  }
  auto wtemp = win::WidePath(temp_);
  auto wtarget = win::WidePath(target_);
  if (!wtemp || !wtarget || !MoveReplacing(*wtemp, *wtarget)) {
    return Fail(PathError("rename", temp_ + " " + target_, LastOsCode()));
  }
  temp_.clear();
  return {};
}

}  // namespace qarn::platform
