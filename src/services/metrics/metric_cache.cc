#include "services/metrics/metric_cache.h"

#include <thread>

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

namespace {
// A success to copy: a Status made from nothing is cleared whole first.
constinit const Status kOk;
}  // namespace

size_t MetricCache::StripeIndex() {
  static std::atomic<uint32_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return index;
}

void StripeLock::Wait() {
  int spins = 0;
  do {
    while (held_.load(std::memory_order_relaxed)) {
      if (spins < 64) {
        ++spins;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
  } while (held_.exchange(true, std::memory_order_acquire));
}

Status MetricCache::Send(MetricEntity e) {
  Entities& ent = (IsCounterClass(e.mt) ? counters_ : others_)[StripeIndex()];
  BatchPtr full;
  {
    std::lock_guard lock(ent.mu);
    if (!ent.mm) ent.mm = GetBatch();
    ent.samples += e.samples;
    ent.mm->push_back(std::move(e));
    if (ent.samples >= kBatchSize) {
      full = std::move(ent.mm);
      ent.samples = 0;
      ++ent.gen;
    }
  }
  if (!full) return kOk;
  return Detached(ent, std::move(full));
}

Status MetricCache::Add(int32_t mt, const std::string& prefix, std::string_view name, double v, int64_t ts,
                        const std::shared_ptr<const CachedTags>& tt, SampleSlot& slot) {
  const bool counter = IsCounterClass(mt);
  Entities& ent = (counter ? counters_ : others_)[StripeIndex()];
  BatchPtr full;
  {
    std::lock_guard lock(ent.mu);
    if (!ent.mm) ent.mm = GetBatch();
    MetricEntities& batch = *ent.mm;
    MetricEntity* held = nullptr;
    if (counter && slot.stripe == &ent && slot.gen == ent.gen && slot.index < batch.size()) {
      held = &batch[slot.index];
      // Another thread on this stripe may have appended since; only the
      // noted record is ever added to.
      if (held->mt != mt || held->tt != tt) held = nullptr;
    }
    if (held != nullptr) {
      held->v += v;
      held->samples += 1;
    } else {
      MetricEntity& e = batch.emplace_back();
      e.mt = mt;
      e.prefix = prefix;
      e.name.assign(name);
      e.v = v;
      e.ts = ts;
      e.tt = tt;
      if (counter) slot = SampleSlot{&ent, ent.gen, uint32_t(batch.size() - 1)};
    }
    if (++ent.samples >= kBatchSize) {
      full = std::move(ent.mm);
      ent.samples = 0;
      ++ent.gen;
    }
  }
  if (!full) return kOk;
  return Detached(ent, std::move(full));
}

// The fresh batch is taken from the pool outside the stripe's lock; another
// thread on the stripe that comes first takes its own.
Status MetricCache::Detached(Entities& ent, BatchPtr full) {
  TagCache::HandedOff();
  BatchPtr fresh = GetBatch();
  {
    std::lock_guard lock(ent.mu);
    if (!ent.mm) ent.mm = std::move(fresh);
  }
  if (fresh) PutBatch(std::move(fresh));
  return Dispatch(std::move(full));
}

Status MetricCache::Dispatch(BatchPtr batch) {
  if (block_.load(std::memory_order_relaxed) == 1 && !NoInlineSends::Active()) {
    AsyncTask task{s_, std::move(batch)};
    AsyncQueue::RunTask(task);
    return kOk;
  }
  const size_t n = batch ? SampleCount(*batch) : 0;
  if (!q_->TryPush(AsyncTask{s_, std::move(batch)})) {
    // TryPush left the batch in the moved-from task; it is dropped.
    CountDropped(n);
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
    ent.samples = 0;
    ++ent.gen;
  }
  if (scratch->empty()) return;
  if (counters) {
    s_->SendCounter(*scratch);
  } else {
    s_->Send(*scratch);
  }
  scratch->clear();
}

// Every stripe's samples go into one batch, as Flush sends them, and the
// batch to the own sender. While its queue is full nothing is taken; should
// it fill between the look and the push, the batch goes to the process queue.
void MetricCache::HandOver(Stripes& stripes) {
  if (!own_.HasRoom()) return;
  BatchPtr batch = GetBatch();
  for (Entities& ent : stripes) {
    std::lock_guard lock(ent.mu);
    if (!ent.mm || ent.mm->empty()) continue;
    if (batch->empty()) {
      std::swap(*batch, *ent.mm);
    } else {
      batch->insert(batch->end(), std::make_move_iterator(ent.mm->begin()), std::make_move_iterator(ent.mm->end()));
      ent.mm->clear();
    }
    ent.samples = 0;
    ++ent.gen;
  }
  if (batch->empty()) {
    PutBatch(std::move(batch));
    return;
  }
  if (own_.TryPush(s_, batch)) return;
  const size_t n = SampleCount(*batch);
  if (!q_->TryPush(AsyncTask{s_, std::move(batch)})) CountDropped(n);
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
