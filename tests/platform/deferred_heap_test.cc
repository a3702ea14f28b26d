// The held-back huge-page heap reservation. In a binary of its own: the
// reservation changes the heap of the whole process, once.
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/heap.h"

namespace qarn::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kForeignMalloc = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kForeignMalloc = true;
#else
constexpr bool kForeignMalloc = false;
#endif
#else
constexpr bool kForeignMalloc = false;
#endif

uintptr_t heapEnd() { return reinterpret_cast<uintptr_t>(::sbrk(0)); }

// Nothing happens without a deferral or before the start; the start makes
// the reservation (the heap's end moves past it) and a second start does
// not make another.
TEST(DeferredHugePageHeapTest, TheStartMakesTheHeldBackReservationOnce) {
  if (kForeignMalloc) GTEST_SKIP() << "the sanitizers' allocator does not grow the brk heap";
  constexpr uintptr_t kReservation = uintptr_t{256} << 20;
  constexpr uintptr_t kSlack = uintptr_t{16} << 20;  // what the test itself may allocate
  const uintptr_t before = heapEnd();

  StartHugePageHeap();
  EXPECT_LT(heapEnd() - before, kSlack) << "a start with nothing held back reserved";
  DeferHugePageHeap(kReservation);
  EXPECT_LT(heapEnd() - before, kSlack) << "the deferral reserved at once";

  StartHugePageHeap();
  const uintptr_t reserved = heapEnd();
  EXPECT_GE(reserved - before, kReservation);
  StartHugePageHeap();
  EXPECT_LT(heapEnd() - reserved, kSlack) << "a second start reserved again";
}

}  // namespace
}  // namespace qarn::platform
