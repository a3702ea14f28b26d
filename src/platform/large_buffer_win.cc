#include <windows.h>

#include <new>
#include <utility>

#include "platform/large_buffer.h"

namespace qarn::platform {
namespace {

constexpr size_t kLargeSize = size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(size_t size) : size_(size) {
  if (size == 0) return;
  if (size < kLargeSize) {
    data_ = new uint8_t[size];
    return;
  }
  // Straight from the system, committed page by page as it is touched and
  // given back whole on release, so a big payload never fragments the heap.
  map_ = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (map_ == nullptr) throw std::bad_alloc();
  mapSize_ = size;
  data_ = static_cast<uint8_t*>(map_);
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
    ::VirtualFree(map_, 0, MEM_RELEASE);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  map_ = nullptr;
  mapSize_ = 0;
}

}  // namespace qarn::platform
