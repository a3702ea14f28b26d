// Symbolic links that name the current one of a series of files.
#pragma once

#include <string>

#include "common/error.h"

namespace qarn::platform {

// ReplaceWithSymlink makes `link_path` a symbolic link to `target`, replacing
// whatever was there in one step (a link made beside it, renamed over it).
Status ReplaceWithSymlink(const std::string& target, const std::string& link_path);

}  // namespace qarn::platform
