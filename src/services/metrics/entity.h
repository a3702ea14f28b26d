// One metric sample and the shared encoding of its tag set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::metrics {

// MetricsType is the kind of a sample; its name is also its text on the wire.
enum MetricsType : int32_t {
  kCounter = 0,
  kTimer = 1,
  kStore = 2,
  kTsStore = 3,
  kRateCounter = 4,
  kMeter = 5,
};

// TypeName is "counter", "timer", ... or "unknown" for any other code.
std::string_view TypeName(int32_t mt);

// IsCounterClass: counters, rate counters and meters are summed per
// identity before sending.
inline bool IsCounterClass(int32_t mt) { return mt == kCounter || mt == kRateCounter || mt == kMeter; }

// CachedTags holds the encoded tag set followed by the global tags. One
// instance exists per distinct tag set; its address is part of a sample's
// identity.
struct CachedTags {
  std::string tb;
};

struct MetricEntity {
  int32_t mt = kCounter;
  uint32_t samples = 1;  // emitted samples this record stands for (counters are merged)
  std::string prefix;
  std::string name;
  double v = 0;
  int64_t ts = 0;  // Unix seconds; 0 or less: no timestamp
  std::shared_ptr<const CachedTags> tt;
};

// A batch of samples; batches hold up to kBatchSize samples and are pooled.
using MetricEntities = std::vector<MetricEntity>;
inline constexpr size_t kBatchSize = 1000;

}  // namespace qarn::metrics
