// UTF-8 <-> UTF-16 for the Windows implementation files. Every path and
// text this program handles is UTF-8; the system's `W` calls take UTF-16.
// Internal to src/platform (Windows only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qarn::platform::win {

// Widen converts UTF-8 to UTF-16; nothing for text that is not valid UTF-8.
std::optional<std::wstring> Widen(std::string_view utf8);

// Narrow converts UTF-16 to UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string Narrow(std::wstring_view utf16);

// WidePath is the UTF-16 form of `path` for a file call: nothing for a path
// the system cannot name exactly (a NUL byte, invalid UTF-8). An absolute
// path too long for the classic limit gets the `\\?\` prefix (after lexical
// cleaning, since the system no longer cleans such a path itself).
std::optional<std::wstring> WidePath(const std::string& path);

}  // namespace qarn::platform::win
