/*
 * Turns registered counters and timers into samples for the metric cache. A counter keeps a
 * running total and sends what it gained since the last flush. A timer buffers raw values in
 * shards, which go out when one fills up in Add or when Flush drains them all; sending happens
 * after the shard's lock is released.
 */
#include "services/metrics/registered.h"

#include "services/metrics/settings.h"

namespace qarn::metrics {

Status CounterImpl::Flush() {
  int64_t a = n_.load(std::memory_order_relaxed);
  // The baseline moves even when nothing is sent: if the total falls from 10 to 7, this flush
  // returns early, and a later total of 9 sends 2.
  int64_t old = m_.exchange(a, std::memory_order_relaxed);
  if (a - old <= 0) return {};
  MetricEntity e = e_;
  e.v = static_cast<double>(a - old);
  return c_->Send(std::move(e));
}

void TimerImpl::Add(double v) {
  // The running count rotates calls over the shards: count 17 goes to shard 1.
  uint64_t n = static_cast<uint64_t>(n_.fetch_add(1, std::memory_order_relaxed) + 1);
  Shard& shard = shards_[n % kShards];
  std::vector<double> full;
  {
    std::lock_guard lock(shard.mu);
    if (shard.values.capacity() == 0) shard.values.reserve(kShardFlush);
    shard.values.push_back(v);
    if (shard.values.size() >= kShardFlush) {
      full.swap(shard.values);
      shard.values.reserve(kShardFlush);
    }
  }
  if (full.empty()) return;
  if (auto st = SendValues(full); !st) {
    PrintDiagnostic("[ERROR] basekit/metrics: send err: " + st.error().message);
  }
}

Status TimerImpl::SendValues(const std::vector<double>& values) {
  if (values.empty()) return {};
  if (values.size() < 100) {
    for (double v : values) {
      MetricEntity e = e_;
      e.v = v;
      if (auto st = c_->Send(std::move(e)); !st) return st;
    }
    return {};
  }
  BatchPtr batch = GetBatch();
  for (double v : values) {
    batch->push_back(e_);
    batch->back().v = v;
  }
  return c_->Dispatch(std::move(batch));
}

Status TimerImpl::Flush() {
  int64_t n = n_.load(std::memory_order_relaxed);
  if (n == m_.load(std::memory_order_relaxed)) return {};
  m_.store(n, std::memory_order_relaxed);
  std::vector<double> buf;
  for (Shard& shard : shards_) {
    {
      std::lock_guard lock(shard.mu);
      buf.insert(buf.end(), shard.values.begin(), shard.values.end());
      shard.values.clear();
    }
    // Small shards are pooled into a shared batch; the buffer is sent as soon as it holds 1000
    // values, which bounds its growth.
    if (buf.size() > 999) {
      if (auto st = SendValues(buf); !st) return st;
      buf.clear();
    }
  }
  return SendValues(buf);
}

}  // namespace qarn::metrics
