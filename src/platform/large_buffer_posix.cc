#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace qarn::platform {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(size_t size) : size_(size) {
  if (size == 0) return;
  if (size < kHugePage) {
    data_ = new uint8_t[size];
    return;
  }
  // Over-map by one huge page so the buffer can start on a 2 MiB boundary,
  // which the kernel needs to back it with huge pages.
  mapSize_ = (size + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  map_ = ::mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    throw std::bad_alloc();
  }
  const auto start = reinterpret_cast<uintptr_t>(map_);
  data_ = reinterpret_cast<uint8_t*>((start + kHugePage - 1) & ~(kHugePage - 1));
  // Advice only: without transparent huge pages the buffer still works.
  (void)::madvise(data_, size, MADV_HUGEPAGE);
}

LargeBuffer::~LargeBuffer() { release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      map_(std::exchange(other.map_, nullptr)),
      mapSize_(std::exchange(other.mapSize_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    map_ = std::exchange(other.map_, nullptr);
    mapSize_ = std::exchange(other.mapSize_, 0);
  }
  return *this;
}

void LargeBuffer::release() {
  if (map_ != nullptr) {
    ::munmap(map_, mapSize_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  map_ = nullptr;
  mapSize_ = 0;
}

}  // namespace qarn::platform
