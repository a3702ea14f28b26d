#include "platform/heap.h"

#include <utility>

namespace qarn::platform {
namespace {

// The reservation asked for and not yet made; 0 when none is held back.
size_t g_deferred_bytes = 0;

}  // namespace

void DeferHugePageHeap(size_t bytes) { g_deferred_bytes = bytes; }

void StartHugePageHeap() {
  const size_t bytes = std::exchange(g_deferred_bytes, 0);
  if (bytes != 0) ReserveHugePageHeap(bytes);
}

}  // namespace qarn::platform
