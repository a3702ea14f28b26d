// startServices starts the process-wide service libraries (environment
// detection, metrics, logging) before the worker reads its request. None of
// them reads standard input or writes standard output.
#pragma once

namespace qarn::worker {

void startServices();

}  // namespace qarn::worker
