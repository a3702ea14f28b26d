#include "platform/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QARN_FOREIGN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QARN_FOREIGN_MALLOC 1
#endif
#endif

namespace qarn::platform {

void ReserveHugePageHeap([[maybe_unused]] size_t bytes) {
#ifndef QARN_FOREIGN_MALLOC
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  // Every allocation from the brk heap, and nothing handed back on free: a
  // one-shot process reuses what it freed instead of faulting it in again.
  if (mallopt(M_MMAP_MAX, 0) == 0 || mallopt(M_TRIM_THRESHOLD, -1) == 0) return;
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  const auto start = reinterpret_cast<uintptr_t>(block);
  const auto top = reinterpret_cast<uintptr_t>(::sbrk(0));
  // The freed block joins the top of the heap, which now reaches `top`.
  std::free(block);
  // The first megabyte stays on 4 KiB pages: a small request's whole heap
  // (half a megabyte for a signed encode) lies there, and advising from the
  // next 2 MiB boundary, wherever the heap happened to start, made one small
  // request in four clear a whole huge page for its last few allocations.
  constexpr uintptr_t kSmallHeap = uintptr_t{1} << 20;
  const uintptr_t first = (start + kSmallHeap + kHugePage - 1) & ~(kHugePage - 1);
  if (top <= first) return;
  // Advice only: without transparent huge pages the heap works as before.
  (void)::madvise(reinterpret_cast<void*>(first), top - first, MADV_HUGEPAGE);
#endif
}

void PrefaultHeap([[maybe_unused]] size_t bytes) {
#if !defined(QARN_FOREIGN_MALLOC) && defined(MADV_POPULATE_WRITE)
  constexpr uintptr_t kPage = 4096;
  // The next small allocations are carved from the top of the heap, which a
  // freed small block rejoins at once.
  void* probe = std::malloc(1);
  if (probe == nullptr) return;
  const auto at = reinterpret_cast<uintptr_t>(probe) & ~(kPage - 1);
  std::free(probe);
  // Advice only: a kernel without it leaves the pages to fault in one by one.
  (void)::madvise(reinterpret_cast<void*>(at), bytes, MADV_POPULATE_WRITE);
#endif
}

void PrefaultThreadHeap([[maybe_unused]] size_t bytes) {
#if !defined(QARN_FOREIGN_MALLOC) && defined(MADV_POPULATE_WRITE)
  constexpr uintptr_t kPage = 4096;
  // A thread's heap grows at its top; a block taken from there and freed
  // rejoins the top, so the next small allocations land in its pages.
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  const auto start = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kPage - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
  std::free(block);
#endif
}

}  // namespace qarn::platform
