#include <windows.h>

#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/wide_win.h"

namespace qarn::platform {

const char kSeparator = '\\';

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ElementEnd is the position of the first separator at or after `from`.
size_t ElementEnd(const std::string& p, size_t from) {
  while (from < p.size() && !IsSeparator(p[from])) ++from;
  return from;
}

// ServerShareEnd is the end of "server\share" starting at `from` (either
// part may be missing in a malformed path; what is there belongs to the
// volume).
size_t ServerShareEnd(const std::string& p, size_t from) {
  size_t end = ElementEnd(p, from);
  if (end < p.size()) end = ElementEnd(p, end + 1);
  return end;
}

bool EqualsNoCase(const std::string& p, size_t at, const char* word) {
  for (size_t i = 0; word[i] != '\0'; ++i) {
    if (at + i >= p.size()) return false;
    char c = p[at + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

namespace {

size_t VolumeNameLength(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return 2;
  if (p.size() < 2 || !IsSeparator(p[0]) || !IsSeparator(p[1])) return 0;
  // \\?\... (no further parsing by the system) and \\.\... (devices).
  if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && IsSeparator(p[3])) {
    if (EqualsNoCase(p, 4, "UNC") && p.size() > 7 && IsSeparator(p[7])) return ServerShareEnd(p, 8);
    return ElementEnd(p, 4);
  }
  return ServerShareEnd(p, 2);
}

}  // namespace

std::string VolumeName(const std::string& p) {
  std::string vol = p.substr(0, VolumeNameLength(p));
  for (char& c : vol) {
    if (c == '/') c = kSeparator;
  }
  return vol;
}

bool IsAbsolute(const std::string& path) {
  const size_t vol = VolumeName(path).size();
  if (vol > 2) return true;  // a share or a \\?\ path
  // "C:\x" is absolute; "C:x" and "\x" depend on a working directory.
  return vol == 2 && path.size() > 2 && IsSeparator(path[2]);
}

Result<std::string> Absolute(const std::string& path) {
  if (IsAbsolute(path)) return Clean(path);
  auto wide = win::WidePath(path.empty() ? std::string(".") : path);
  if (!wide) return Fail(InvalidPathError("abs", path));
  DWORD n = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n == 0) return Fail(PathError("abs", path, LastOsCode()));
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(wide->c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return Fail(PathError("abs", path, LastOsCode()));
  full.resize(n);
  return Clean(win::Narrow(full));
}

}  // namespace qarn::platform
