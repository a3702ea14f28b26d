// The process's environment variables.
#pragma once

namespace qarn::platform {

// HasEnv tells whether the environment variable is set (even to "").
bool HasEnv(const char* name);

}  // namespace qarn::platform
