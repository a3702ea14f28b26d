// qarn-worker: reads one request frame on standard input, writes one response
// frame on standard output, and exits.
#include "worker/process/handler.h"
#include "worker/process/run.h"

int main() { qarn::worker::runWorker(qarn::worker::defaultHandlers); }
