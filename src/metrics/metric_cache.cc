#include "metrics/metric_cache.h"

namespace qarn::metrics {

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
  if (block_.load(std::memory_order_relaxed) == 1) {
    AsyncTask task{s_, std::move(batch)};
    AsyncQueue::RunTask(task);
    return {};
  }
  if (!q_->TryPush(AsyncTask{s_, std::move(batch)})) {
    // TryPush left the batch in the moved-from task; it is dropped.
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

void MetricCache::Flush() {
  BatchPtr scratch = GetBatch();
  FlushOne(counters_, true, scratch);
  FlushOne(others_, false, scratch);
  PutBatch(std::move(scratch));
}

}  // namespace qarn::metrics
