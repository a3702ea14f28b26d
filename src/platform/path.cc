#include "platform/path.h"

#include <vector>

namespace qarn::platform {

std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = IsSeparator(path[0]);
  std::vector<std::string> parts;
  size_t i = 0;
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
  std::string out = rooted ? std::string(1, kSeparator) : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += kSeparator;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {

// LastSeparator is the position of the last separator in `path`, or npos.
size_t LastSeparator(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (IsSeparator(path[i])) return i;
  }
  return std::string::npos;
}

}  // namespace

std::string Dir(const std::string& path) {
  size_t sep = LastSeparator(path);
  if (sep == std::string::npos) return ".";
  return Clean(path.substr(0, sep + 1));
}

std::string Base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && IsSeparator(p.back())) p.pop_back();
  if (p.empty()) return ".";
  if (p.size() == 1 && IsSeparator(p[0])) return std::string(1, kSeparator);
  size_t sep = LastSeparator(p);
  return sep == std::string::npos ? p : p.substr(sep + 1);
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(a + kSeparator + b);
}

}  // namespace qarn::platform
