#include "metrics/metric_cache.h"

namespace qarn::metrics {

namespace {
// A success to copy: a Status made from nothing is cleared whole first.
constinit const Status kOk;
}  // namespace

size_t MetricCache::StripeIndex() {
  static std::atomic<uint32_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return index;
}

Status MetricCache::Send(MetricEntity e) {
  Entities& ent = (IsCounterClass(e.mt) ? counters_ : others_)[StripeIndex()];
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
  if (!full) return kOk;
  TagCache::HandedOff();
  return Dispatch(std::move(full));
}

Status MetricCache::Dispatch(BatchPtr batch) {
  if (block_.load(std::memory_order_relaxed) == 1) {
    AsyncTask task{s_, std::move(batch)};
    AsyncQueue::RunTask(task);
    return kOk;
  }
  if (!q_->TryPush(AsyncTask{s_, std::move(batch)})) {
    // TryPush left the batch in the moved-from task; it is dropped.
    return Fail("emit buffer full");
  }
  return kOk;
}

// Every stripe's samples go into `scratch`, in stripe order; the batches
// under construction stay, emptied.
void MetricCache::FlushOne(Stripes& stripes, bool counters, BatchPtr& scratch) {
  for (Entities& ent : stripes) {
    std::lock_guard lock(ent.mu);
    if (!ent.mm || ent.mm->empty()) continue;
    if (scratch->empty()) {
      std::swap(*scratch, *ent.mm);
    } else {
      scratch->insert(scratch->end(), std::make_move_iterator(ent.mm->begin()), std::make_move_iterator(ent.mm->end()));
      ent.mm->clear();
    }
  }
  if (scratch->empty()) return;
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
