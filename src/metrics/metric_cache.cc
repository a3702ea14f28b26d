#include "metrics/metric_cache.h"

namespace qarn::metrics {
namespace {

thread_local bool t_no_inline_sends = false;
std::atomic<uint64_t> g_dropped{0};

}  // namespace

NoInlineSends::NoInlineSends() : prev_(t_no_inline_sends) { t_no_inline_sends = true; }
NoInlineSends::~NoInlineSends() { t_no_inline_sends = prev_; }
bool NoInlineSends::Active() { return t_no_inline_sends; }

uint64_t DroppedSamples() { return g_dropped.load(std::memory_order_relaxed); }

MetricCache::~MetricCache() { CountDropped(own_.Stop()); }

void MetricCache::CountDropped(size_t n) {
  if (n == 0) return;
  dropped_.fetch_add(n, std::memory_order_relaxed);
  g_dropped.fetch_add(n, std::memory_order_relaxed);
}

Status MetricCache::Send(MetricEntity e) {
  Entities& ent = IsCounterClass(e.mt) ? counters_ : others_;
  BatchPtr full;
  {
    std::lock_guard lock(ent.mu);
    if (!ent.mm) ent.mm = GetBatch();
    ent.mm->push_back(std::move(e));
    if (ent.mm->size() >= kBatchSize) {
      full = std::move(ent.mm);
      ent.mm = GetBatch();
    }
  }
  if (!full) return {};
  return Dispatch(std::move(full));
}

Status MetricCache::Dispatch(BatchPtr batch) {
  if (block_.load(std::memory_order_relaxed) == 1 && !NoInlineSends::Active()) {
    AsyncTask task{s_, std::move(batch)};
    AsyncQueue::RunTask(task);
    return {};
  }
  const size_t n = batch ? batch->size() : 0;
  if (!q_->TryPush(AsyncTask{s_, std::move(batch)})) {
    // TryPush left the batch in the moved-from task; it is dropped.
    CountDropped(n);
    return Fail("emit buffer full");
  }
  return {};
}

void MetricCache::FlushOne(Entities& ent, bool counters, BatchPtr& scratch) {
  {
    std::lock_guard lock(ent.mu);
    if (!ent.mm || ent.mm->empty()) return;
    std::swap(*scratch, *ent.mm);  // the batch under construction stays, emptied
  }
  if (counters) {
    s_->SendCounter(*scratch);
  } else {
    s_->Send(*scratch);
  }
  scratch->clear();
}

void MetricCache::HandOver(Entities& ent) {
  // The hand-over happens under the batch's lock, so that samples never
  // leave it unless the sender took them.
  std::lock_guard lock(ent.mu);
  if (!ent.mm || ent.mm->empty()) return;
  if (own_.TryPush(s_, ent.mm)) ent.mm = GetBatch();
}

void MetricCache::FlushToSender() {
  HandOver(counters_);
  HandOver(others_);
}

void MetricCache::Flush() {
  BatchPtr scratch = GetBatch();
  FlushOne(counters_, true, scratch);
  FlushOne(others_, false, scratch);
  PutBatch(std::move(scratch));
}

}  // namespace qarn::metrics
