/*
 * Converts between UTF-8 and UTF-16 by calling the system converter twice, once to size the buffer
 * and once to fill it. WidePath builds on Widen and adds a prefix to long absolute paths.
 */
#include "platform/wide_win.h"

#include <windows.h>

#include <climits>

#include "platform/path.h"

namespace qarn::platform::win {

std::optional<std::wstring> Widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  // The system call takes an int length, so a larger size would not survive the cast.
  if (utf8.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int len = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, out.data(), n) != n) {
    return std::nullopt;
  }
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  // Empty input, overlong input and a failed conversion all give an empty string.
  if (utf16.empty() || utf16.size() > static_cast<size_t>(INT_MAX)) return std::string();
  const int len = static_cast<int>(utf16.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> WidePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // Classic calls fail from MAX_PATH (260) on, directories from 248.
  constexpr size_t kClassicLimit = 240;
  // Counted in UTF-8 bytes, which are never fewer than the UTF-16 units, so the prefix may come
  // early but not late.
  if (path.size() >= kClassicLimit && IsAbsolute(path) && path.rfind("\\\\?\\", 0) != 0) {
    std::string clean = Clean(path);
    if (clean.size() >= 2 && clean[0] == '\\' && clean[1] == '\\') {
      // \\server\share\x -> \\?\UNC\server\share\x
      return Widen("\\\\?\\UNC\\" + clean.substr(2));
    }
    return Widen("\\\\?\\" + clean);
  }
  return Widen(path);
}

}  // namespace qarn::platform::win
