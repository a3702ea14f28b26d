#include "platform/path.h"

#include <vector>

namespace qarn::platform {

std::string Clean(const std::string& path) {
  const size_t vol_len = VolumeName(path).size();
  std::string out = path.substr(0, vol_len);
  for (char& c : out) {
    if (IsSeparator(c)) c = kSeparator;
  }
  if (vol_len == path.size()) {
    if (out.empty()) return ".";
    // A share alone names its root; a drive alone, its working directory.
    if (out.size() > 1 && IsSeparator(path[0]) && IsSeparator(path[1])) return out;
    return out + ".";
  }
  const bool rooted = IsSeparator(path[vol_len]);
  std::vector<std::string> parts;
  size_t i = vol_len;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSeparator(path[j])) ++j;
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  if (rooted) out += kSeparator;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += kSeparator;
    out += parts[k];
  }
  if (out.size() == vol_len) out += '.';
  return out;
}

namespace {

// LastSeparator is the position of the last separator in `path` at or after
// `from`, or npos.
size_t LastSeparator(const std::string& path, size_t from = 0) {
  for (size_t i = path.size(); i-- > from;) {
    if (IsSeparator(path[i])) return i;
  }
  return std::string::npos;
}

}  // namespace

std::string Dir(const std::string& path) {
  const std::string vol = VolumeName(path);
  size_t sep = LastSeparator(path, vol.size());
  std::string dir = Clean(sep == std::string::npos ? std::string() : path.substr(vol.size(), sep + 1 - vol.size()));
  // A share's root is the share itself.
  if (dir == "." && vol.size() > 2) return vol;
  return vol + dir;
}

std::string Base(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (!p.empty() && IsSeparator(p.back())) p.pop_back();
  p.erase(0, VolumeName(p).size());
  if (p.empty()) return std::string(1, kSeparator);
  size_t sep = LastSeparator(p);
  return sep == std::string::npos ? p : p.substr(sep + 1);
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  // A bare drive ("C:") stays relative to that drive's working directory.
  if (a.size() == 2 && VolumeName(a).size() == 2) return Clean(a + b);
  return Clean(a + kSeparator + b);
}

std::string ComparablePath(const std::string& path) {
  auto a = Absolute(path);
  return a ? *a : Clean(path);
}

}  // namespace qarn::platform
