// Typed values that callers emit into a series, and the per-metric timer
// options. A Value is a small plain record built on the caller's stack; the
// suffix is only viewed, so emitting allocates nothing once the series and
// its aggregate exist.
#pragma once

#include <cstdint>
#include <string_view>

#include "services/metrics_codec/layout.h"

namespace qarn::metrics_sdk {

// A kind is also the metric type of the blocks it packs into.
enum class Kind : uint8_t {
  kStore = metrics_codec::mtype::kStore,
  kRateCounter = metrics_codec::mtype::kRateCounter,
  kCounter = metrics_codec::mtype::kCounter,
  kMeter = metrics_codec::mtype::kMeter,
  kTimer = metrics_codec::mtype::kTimer,
  kHistogram = metrics_codec::mtype::kHistogram,
  kMultiFields = metrics_codec::mtype::kMultiFields,
  kDeltaCounter = metrics_codec::mtype::kDeltaCounter,
};

std::string_view KindName(Kind k);

struct Value {
  std::string_view suffix;
  Kind kind = Kind::kStore;
  bool is_float = false;
  int64_t i = 0;
  double f = 0;

  double AsDouble() const { return is_float ? f : double(i); }
};

// Last value wins; reported once per new value.
inline Value Store(int64_t v, std::string_view suffix = {}) { return {suffix, Kind::kStore, false, v, 0}; }
inline Value Storef(double v, std::string_view suffix = {}) { return {suffix, Kind::kStore, true, 0, v}; }
// Sum of the interval, reported divided by the interval in seconds.
inline Value Incr(int64_t v, std::string_view suffix = {}) { return {suffix, Kind::kRateCounter, false, v, 0}; }
inline Value Incrf(double v, std::string_view suffix = {}) { return {suffix, Kind::kRateCounter, true, 0, v}; }
// Running total.
inline Value IncrCounter(int64_t v, std::string_view suffix = {}) { return {suffix, Kind::kCounter, false, v, 0}; }
inline Value IncrCounterf(double v, std::string_view suffix = {}) { return {suffix, Kind::kCounter, true, 0, v}; }
// A rate counter under "<suffix>.rate" and a counter under the suffix.
inline Value IncrMeter(int64_t v, std::string_view suffix = {}) { return {suffix, Kind::kMeter, false, v, 0}; }
inline Value IncrMeterf(double v, std::string_view suffix = {}) { return {suffix, Kind::kMeter, true, 0, v}; }
// Samples of the interval: min, max, avg, sum, count and percentiles.
inline Value Observe(int64_t v, std::string_view suffix = {}) { return {suffix, Kind::kTimer, false, v, 0}; }
inline Value Observef(double v, std::string_view suffix = {}) { return {suffix, Kind::kTimer, true, 0, v}; }
// Bucket counts, sum and count of the interval.
inline Value Stat(int64_t v, std::string_view suffix = {}) { return {suffix, Kind::kHistogram, false, v, 0}; }
inline Value Statf(double v, std::string_view suffix = {}) { return {suffix, Kind::kHistogram, true, 0, v}; }
// Running total reported as change, rate of change and total.
inline Value Add(int64_t v, std::string_view suffix = {}) { return {suffix, Kind::kDeltaCounter, false, v, 0}; }
inline Value Addf(double v, std::string_view suffix = {}) { return {suffix, Kind::kDeltaCounter, true, 0, v}; }

struct TimerOptions {
  // One value per statistic under "<suffix>.min" and so on; off: one value
  // of ten numbers.
  bool compatible = true;
  // Percentiles from a streaming summary instead of the sample buffer.
  bool streaming_summary = false;
  uint32_t sample_capacity = 2048;
};

}  // namespace qarn::metrics_sdk
