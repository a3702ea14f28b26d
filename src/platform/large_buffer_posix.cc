#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <new>

namespace qarn::platform {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void LargeBuffer::map(size_t size) {
  // Over-map by one huge page so the buffer can start on a 2 MiB boundary,
  // which the kernel needs to back it with huge pages.
  mapSize_ = (size + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  map_ = ::mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    mapSize_ = 0;
    throw std::bad_alloc();
  }
  const auto start = reinterpret_cast<uintptr_t>(map_);
  data_ = reinterpret_cast<uint8_t*>((start + kHugePage - 1) & ~(kHugePage - 1));
  // Advice only: without transparent huge pages the buffer still works.
  (void)::madvise(data_, size, MADV_HUGEPAGE);
}

void LargeBuffer::unmap() { ::munmap(map_, mapSize_); }

}  // namespace qarn::platform
