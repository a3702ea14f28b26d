// Path names, lexically: nothing here touches the file system except
// Absolute, which asks for the working directory. The separator and what
// makes a path rooted belong to the system (a Windows port adds drive
// letters and '\\' in path_win.cc); the cleaning rules are shared.
#pragma once

#include <string>

#include "common/error.h"

namespace qarn::platform {

// kSeparator is the separator this system writes between path elements.
extern const char kSeparator;

// IsSeparator tells whether `c` separates path elements on this system.
bool IsSeparator(char c);

// VolumeName is the leading volume of `path`: "C:" for a drive letter,
// "\\server\share" for a share, "\\?\C:" and the like for the long and
// device forms; always empty where paths have no volumes. Cleaning never
// touches it.
std::string VolumeName(const std::string& path);

// Clean returns the shortest equivalent of `path` by lexical processing:
// repeated separators collapse, "." elements go, ".." removes the element
// before it (and stays at the start of a relative path), "" becomes ".".
std::string Clean(const std::string& path);

// Dir returns the directory part of `path` ("." when there is none), Base its
// last element (trailing separators dropped; "." for an empty path).
std::string Dir(const std::string& path);
std::string Base(const std::string& path);

// Join puts `b` under `a` and cleans the result; an empty part is ignored.
std::string Join(const std::string& a, const std::string& b);

// IsAbsolute tells whether `path` is independent of the working directory.
bool IsAbsolute(const std::string& path);

// Absolute returns `path` made absolute against the working directory and
// cleaned lexically.
Result<std::string> Absolute(const std::string& path);

// ComparablePath is the form two names are compared in to tell whether they
// reach the same place: Absolute, or only cleaned when the working
// directory cannot be asked for. Links are not followed.
std::string ComparablePath(const std::string& path);

}  // namespace qarn::platform
