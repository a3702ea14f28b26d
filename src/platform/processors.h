// How many processors there are, for sizing thread pools and shards.
#pragma once

namespace qarn::platform {

// CoreCount is how many threads can run at once for this process (at least
// 1): on Linux the cores its affinity allows (taskset, a container's cpuset).
unsigned CoreCount();

// ProcessorCount is how many processors the machine has (at least 1),
// whatever share of them this process may use.
unsigned ProcessorCount();

}  // namespace qarn::platform
