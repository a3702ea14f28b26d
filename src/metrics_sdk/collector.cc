/*
 * Maps tag values to shared Series objects, spread over shards by hash. Each shard keeps its nodes
 * in a search tree for lookup and in a chain, newest first, for walking. Get inserts with atomic
 * operations under the shared lock, so emitters do not block each other; GC takes the exclusive
 * lock to drop idle series and rebuild both structures. Series are handed out as shared pointers,
 * and GC relies on their use counts.
 */
#include "metrics_sdk/collector.h"

#include <mutex>

#include "metrics_codec/wire.h"
#include "metrics_sdk_log/logger.h"

namespace qarn::metrics_sdk {

uint32_t HashTagValues(std::span<const std::string_view> values) {
  uint32_t h = metrics_codec::kFnvOffset;
  for (auto v : values) h = metrics_codec::FnvAdd(h, v);
  return h;
}

ShardingCollector::ShardingCollector(std::shared_ptr<MetricCore> core, size_t shard_count, size_t force_drop)
    : core_(std::move(core)), tag_count_(core_->tag_names.size()), force_drop_(force_drop) {
  // At least one shard must exist, since Get takes the hash modulo their number.
  if (shard_count < 1) shard_count = 1;
  shards_.reserve(shard_count);
  for (size_t i = 0; i < shard_count; ++i) shards_.push_back(std::make_unique<Shard>());
}

// Frees nodes through the chain, which holds each one once. No other call may be running; a Series
// still referenced elsewhere outlives its node.
ShardingCollector::~ShardingCollector() {
  for (auto& shard : shards_) {
    Node* n = shard->newest.load(std::memory_order_acquire);
    while (n) {
      Node* older = n->older;
      delete n;
      n = older;
    }
  }
}

bool ShardingCollector::Equal(const Series& s, std::span<const std::string_view> values) const {
  for (size_t i = 0; i < tag_count_; ++i) {
    if (s.value(i) != values[i]) return false;
  }
  return true;
}

// Each level compares one tag, in rotation: with two tags, depth 0 looks at value 0, depth 1 at
// value 1, depth 2 at value 0 again. Equal values go right. With no tags the modulo would divide
// by zero, but then a shard holds at most one node and nothing needs comparing.
bool ShardingCollector::Before(std::span<const std::string_view> values, const Series& s, size_t depth) const {
  const size_t pos = depth % tag_count_;
  return values[pos] < s.value(pos);  // string_view compares bytes as unsigned char
}

// The hash only picks the shard; Equal decides identity. values must hold at least tag_count_
// items. The shared lock stays until a new node is in both tree and chain, so GC never finds it in
// just one.
Result<std::shared_ptr<Series>> ShardingCollector::Get(std::span<const std::string_view> values, bool* created) {
  if (created) *created = false;
  Shard& shard = *shards_[HashTagValues(values) % shards_.size()];
  std::shared_lock lock(shard.mu);

  std::atomic<Node*>* slot = &shard.root;
  size_t depth = 0;
  Node* fresh = nullptr;
  bool reserved = false;
  for (;;) {
    Node* n = slot->load(std::memory_order_acquire);
    if (n == nullptr) {
      if (!reserved) {
        // Reserves a place before allocating. The limit applies to each shard: with force_drop_ 2,
        // the third series reads an old count of 2, gives the place back and fails.
        if (shard.count.fetch_add(1, std::memory_order_relaxed) >= force_drop_) {
          shard.count.fetch_sub(1, std::memory_order_relaxed);
          std::string msg = metrics_sdk_log::Sprintf("%s watermark at %zu, dropped", core_->name.c_str(), force_drop_);
          if (!shard.watermark_noticed.exchange(true, std::memory_order_relaxed)) metrics_sdk_log::Info("%s", msg.c_str());
          return Fail(std::move(msg));
        }
        reserved = true;
      }
      if (fresh == nullptr) {
        fresh = new Node;
        fresh->series = std::make_shared<Series>(core_, values, core_->HashTags(values));
      }
      // Release order publishes the finished node. On failure the loop goes on with the winner's
      // node, keeping fresh and the reservation for a later empty slot.
      if (slot->compare_exchange_strong(n, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        // Join the creation chain.
        Node* head = shard.newest.load(std::memory_order_relaxed);
        do {
          fresh->older = head;
        } while (!shard.newest.compare_exchange_weak(head, fresh, std::memory_order_release, std::memory_order_relaxed));
        if (created) *created = true;
        return fresh->series;
      }
      // Another writer linked a node here first; `n` now holds it.
    }
    if (tag_count_ == 0 || Equal(*n->series, values)) {
      // Another thread added the same series first, so the reserved place and the spare node are
      // given up.
      if (reserved) shard.count.fetch_sub(1, std::memory_order_relaxed);
      delete fresh;
      return n->series;
    }
    slot = Before(values, *n->series, depth) ? &n->left : &n->right;
    ++depth;
  }
}

// fn runs under the shard's shared lock, so it must not call GC, which would wait for that lock
// forever.
void ShardingCollector::ForEach(const std::function<void(Series&)>& fn) {
  for (auto& shard : shards_) {
    std::shared_lock lock(shard->mu);
    for (Node* n = shard->newest.load(std::memory_order_acquire); n; n = n->older) fn(*n->series);
  }
}

size_t ShardingCollector::SeriesCount() const {
  size_t total = 0;
  for (const auto& shard : shards_) total += shard->count.load(std::memory_order_relaxed);
  return total;
}

// Needs the exclusive lock, which is why relaxed order is enough here. The old child links go
// first, as they may point to deleted nodes.
void ShardingCollector::LinkForRebuild(Shard& shard, Node* n) {
  n->left.store(nullptr, std::memory_order_relaxed);
  n->right.store(nullptr, std::memory_order_relaxed);
  std::atomic<Node*>* slot = &shard.root;
  size_t depth = 0;
  std::string_view values_buf[64];
  std::vector<std::string_view> values_vec;
  std::span<const std::string_view> values;
  if (tag_count_ <= 64) {
    for (size_t i = 0; i < tag_count_; ++i) values_buf[i] = n->series->value(i);
    values = {values_buf, tag_count_};
  } else {
    for (size_t i = 0; i < tag_count_; ++i) values_vec.push_back(n->series->value(i));
    values = values_vec;
  }
  while (Node* at = slot->load(std::memory_order_relaxed)) {
    slot = Before(values, *at->series, depth) ? &at->left : &at->right;
    ++depth;
  }
  slot->store(n, std::memory_order_relaxed);
}

GcResult ShardingCollector::GC(uint32_t expire_rounds, double threshold) {
  GcResult result;
  for (auto& shard_ptr : shards_) {
    Shard& shard = *shard_ptr;
    size_t idle = 0;
    size_t total = 0;
    {
      std::shared_lock lock(shard.mu);
      for (Node* n = shard.newest.load(std::memory_order_acquire); n; n = n->older) {
        ++total;
        // Each GC call ages every series by one round.
        if (n->series->AddIdleRound() >= expire_rounds) ++idle;
      }
    }
    result.expired += idle;
    // With threshold 0.25 and 8 series, one idle series is left alone (1 < 2) and two start a
    // rebuild. Series left this way still count as expired.
    if (idle == 0 || double(idle) < threshold * double(total)) continue;

    // Rebuild: no walk is in the tree while the exclusive lock is held, and
    // no emitter can take a new reference to a series without walking it.
    std::unique_lock lock(shard.mu);
    std::vector<Node*> keep;
    for (Node* n = shard.newest.load(std::memory_order_relaxed); n;) {
      Node* older = n->older;
      // Idleness is read again because the lock was released in between. A use count of 1 means
      // that only the node holds the series, so no emitter can still record into it.
      if (n->series->idle_rounds() >= expire_rounds && n->series.use_count() == 1) {
        delete n;
        ++result.removed;
      } else {
        keep.push_back(n);
      }
      n = older;
    }
    // The tree is relinked whole: the tag compared depends on depth, so moving nodes up would
    // break lookups.
    shard.root.store(nullptr, std::memory_order_relaxed);
    Node* chain = nullptr;
    // For A, B, C by age, keep holds C, B, A; going backwards makes the chain C, B, A once more.
    for (auto it = keep.rbegin(); it != keep.rend(); ++it) {  // oldest first
      (*it)->older = chain;
      chain = *it;
      LinkForRebuild(shard, *it);
    }
    shard.newest.store(chain, std::memory_order_release);
    shard.count.store(keep.size(), std::memory_order_relaxed);
  }
  return result;
}

}  // namespace qarn::metrics_sdk
