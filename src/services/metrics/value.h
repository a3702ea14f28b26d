// Metric values: any integer of 8 to 64 bits, float, double or a duration
// (taken as its nanosecond count) converts to a double.
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <type_traits>

#include "common/error.h"

namespace qarn::metrics {

template <typename V>
concept MetricValue = (std::integral<V> && !std::same_as<V, bool> && sizeof(V) <= 8) ||
                      std::same_as<V, float> || std::same_as<V, double> ||
                      requires(V v) { std::chrono::duration_cast<std::chrono::nanoseconds>(v); };

inline Result<double> CheckedValue(double v) {
  if (!std::isfinite(v)) return Fail("Unkown metrics value");
  return v;
}

template <MetricValue V>
Result<double> ToFloat64(V v) {
  if constexpr (std::is_arithmetic_v<V>) {
    return CheckedValue(static_cast<double>(v));
  } else {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  }
}

}  // namespace qarn::metrics
