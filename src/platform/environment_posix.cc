#include <cstdlib>

#include "platform/environment.h"

namespace qarn::platform {

bool HasEnv(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace qarn::platform
