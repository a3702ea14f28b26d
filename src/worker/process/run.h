// runWorker is the worker process from start to exit: it prepares the
// process, starts the services, serves one request with the methods of
// `makeTable` and ends the process with the exit code of that request.
#pragma once

#include "worker/process/handler.h"

namespace qarn::worker {

// makeTable is called once the services run, so handlers may rely on them.
[[noreturn]] void runWorker(methodTable (*makeTable)());

}  // namespace qarn::worker
