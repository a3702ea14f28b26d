#include "worker/services.h"

namespace qarn::worker {

// Service libraries are started here, in dependency order, as they are added.
void startServices() {}

}  // namespace qarn::worker
