/*
 * Picks heap or mapped memory by size and gives it back the matching way. map_ records the choice:
 * non-null means release() must unmap, null means data_ came from new[] or is null.
 */
#include "platform/large_buffer.h"

#include <utility>

namespace qarn::platform {
namespace {

// From this size a buffer is mapped rather than taken from the heap.
constexpr size_t kMapFrom = size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(size_t size) : size_(size) {
  if (size == 0) return;
  if (size < kMapFrom) {
    data_ = new uint8_t[size];
    return;
  }
  map(size);
}

LargeBuffer::~LargeBuffer() { release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      map_(std::exchange(other.map_, nullptr)),
      mapSize_(std::exchange(other.mapSize_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    // The old memory goes first, because the lines below overwrite the only pointers to it.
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
    unmap();
  } else {
    delete[] data_;
  }
  // Cleared fields make a repeated release do nothing.
  data_ = nullptr;
  size_ = 0;
  map_ = nullptr;
  mapSize_ = 0;
}

}  // namespace qarn::platform
