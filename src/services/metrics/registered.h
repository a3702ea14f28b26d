// Registered counters and timers: a fixed name and tag set, updated without
// building a sample per call, and turned into samples when the client
// flushes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "services/metrics/entity.h"
#include "services/metrics/metric_cache.h"

namespace qarn::metrics {

class Counter {
 public:
  virtual ~Counter() = default;
  virtual int64_t Count() const = 0;
  // Incr adds d and returns the new total.
  virtual int64_t Incr(int64_t d) = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Add(double v) = 0;
  virtual void AddDuration(std::chrono::nanoseconds d) = 0;
  virtual int64_t Count() const = 0;
};

class CounterImpl final : public Counter {
 public:
  CounterImpl(MetricEntity e, MetricCache* c) : e_(std::move(e)), c_(c) {}
  int64_t Count() const override { return n_.load(std::memory_order_relaxed); }
  int64_t Incr(int64_t d) override { return n_.fetch_add(d, std::memory_order_relaxed) + d; }
  // Flush sends the increase since the last flush as one sample, if any.
  Status Flush();
  const MetricEntity& entity() const { return e_; }

 private:
  std::atomic<int64_t> n_{0};
  std::atomic<int64_t> m_{0};
  const MetricEntity e_;
  MetricCache* const c_;
};

class TimerImpl final : public Timer {
 public:
  static constexpr size_t kShards = 16;
  static constexpr size_t kShardFlush = 1000;

  TimerImpl(MetricEntity e, MetricCache* c) : e_(std::move(e)), c_(c) {}
  // Add records one value; each value becomes a sample of its own. Values
  // spread over 16 shards; a shard that fills up is sent at once.
  void Add(double v) override;
  void AddDuration(std::chrono::nanoseconds d) override { Add(static_cast<double>(d.count())); }
  int64_t Count() const override { return n_.load(std::memory_order_relaxed); }
  Status Flush();
  const MetricEntity& entity() const { return e_; }

 private:
  struct Shard {
    std::mutex mu;
    std::vector<double> values;
  };
  // SendValues: under 100 values, one sample each through the cache; more
  // travel as one batch of their own.
  Status SendValues(const std::vector<double>& values);

  std::atomic<int64_t> n_{0};
  std::atomic<int64_t> m_{0};
  std::array<Shard, kShards> shards_;
  const MetricEntity e_;
  MetricCache* const c_;
};

}  // namespace qarn::metrics
