/*
 * Counts processors, trying the Linux affinity mask first and falling back to the machine-wide
 * count.
 */
#include "platform/processors.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <thread>

namespace qarn::platform {

unsigned CoreCount() {
#ifdef __linux__
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  return ProcessorCount();
}

unsigned ProcessorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown.
  return n == 0 ? 1 : n;
}

}  // namespace qarn::platform
