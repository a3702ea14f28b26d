#include "platform/heap.h"

namespace qarn::platform {

// The Windows heap has no brk heap to steer and no transparent huge pages
// (large pages need a privilege a worker does not hold); large payloads get
// their memory from LargeBuffer instead. Nothing to do.
void ReserveHugePageHeap(size_t) {}
void PrefaultHeap(size_t) {}
void PrefaultThreadHeap(size_t) {}

}  // namespace qarn::platform
