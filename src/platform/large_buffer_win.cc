#include <windows.h>

#include <new>

#include "platform/large_buffer.h"

namespace qarn::platform {

// Straight from the system, committed page by page as it is touched and
// given back whole on release, so a big payload never fragments the heap.
void LargeBuffer::map(size_t size) {
  map_ = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (map_ == nullptr) throw std::bad_alloc();
  mapSize_ = size;
  data_ = static_cast<uint8_t*>(map_);
}

void LargeBuffer::unmap() { ::VirtualFree(map_, 0, MEM_RELEASE); }

}  // namespace qarn::platform
