// Reading small files that the host's configuration tools leave behind.
// Such a file is outside input: it may be missing, huge, a FIFO or a device.
// Reading one never blocks and never takes more memory than the caller's cap.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace qarn::platform {

// ReadHostFile returns the whole content of the regular file at `path`.
// Anything that is not a regular file fails with "read PATH: not a regular
// file" (without waiting for a writer), a file with more than `max_bytes`
// bytes fails with "read PATH: file too large"; a missing path has kind
// kNotFound.
Result<std::string> ReadHostFile(const std::string& path, size_t max_bytes);

// PathExists is false only when asking the file system about `path` fails
// because the path does not exist; any other failure (say, a permission
// error) counts as existing.
bool PathExists(const std::string& path);

}  // namespace qarn::platform
