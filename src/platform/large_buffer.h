// LargeBuffer: uninitialised memory for one big payload (a request body, a
// whole plaintext). Sizes from 2 MiB are mapped straight from the kernel and
// marked for transparent huge pages, so the first write faults in 2 MiB at a
// time instead of 4 KiB; that first touch, not the parsing or cryptography,
// is what large one-shot requests pay most for. Smaller sizes come from the
// heap. Nothing is zero-filled by this class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qarn::platform {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // LargeBuffer allocates `size` bytes; failure throws std::bad_alloc like
  // any other allocation.
  explicit LargeBuffer(size_t size);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<uint8_t> span() { return {data_, size_}; }

 private:
  void release();
  // The system's half (large_buffer_posix.cc, large_buffer_win.cc): map
  // memory for `size` bytes, setting map_, mapSize_ and data_ (failure
  // throws std::bad_alloc), and give that mapping back.
  void map(size_t size);
  void unmap();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* map_ = nullptr;  // the mapping when the memory is mapped, else null
  size_t mapSize_ = 0;
};

}  // namespace qarn::platform
