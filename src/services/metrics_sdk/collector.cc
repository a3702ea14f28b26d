#include "services/metrics_sdk/collector.h"

#include <limits>

#include <algorithm>
#include <bit>
#include <mutex>

#include "services/metrics_codec/wire.h"
#include "services/metrics_sdk_log/logger.h"

namespace qarn::metrics_sdk {

uint32_t HashTagValues(std::span<const std::string_view> values) {
  uint32_t h = metrics_codec::kFnvOffset;
  for (auto v : values) h = metrics_codec::FnvAdd(h, v);
  return h;
}

ShardingCollector::ShardingCollector(std::shared_ptr<MetricCore> core, size_t shard_count, size_t force_drop)
    : core_(std::move(core)), tag_count_(core_->tag_names.size()), force_drop_(force_drop) {
  if (shard_count < 1) shard_count = 1;
  shards_.reserve(shard_count);
  for (size_t i = 0; i < shard_count; ++i) shards_.push_back(std::make_unique<Shard>());
}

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

std::shared_ptr<Series> ShardingCollector::Found(Node* n, Node* fresh, bool reserved, Shard& shard) {
  if (reserved) shard.count.fetch_sub(1, std::memory_order_relaxed);
  delete fresh;
  return n->series;
}

Result<std::shared_ptr<Series>> ShardingCollector::Get(std::span<const std::string_view> values, bool* created) {
  if (created) *created = false;
  const uint32_t hash = HashTagValues(values);
  Shard& shard = *shards_[hash % shards_.size()];
  std::shared_lock lock(lock_);

  std::atomic<Node*>* slot = &shard.root;
  size_t depth = 0;
  Node* fresh = nullptr;
  bool reserved = false;
  for (;;) {
    Node* n = slot->load(std::memory_order_acquire);
    if (n == nullptr) {
      if (!reserved) {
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
        fresh->hash = hash;
        fresh->pos = uint32_t(tag_count_ ? depth % tag_count_ : 0);
        fresh->series = std::make_shared<Series>(core_, values, core_->HashTags(values));
      }
      if (slot->compare_exchange_strong(n, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        // Join the creation chain.
        Node* head = shard.newest.load(std::memory_order_relaxed);
        do {
          fresh->older = head;
        } while (!shard.newest.compare_exchange_weak(head, fresh, std::memory_order_release, std::memory_order_relaxed));
        if (created) *created = true;
        std::shared_ptr<Series> made = fresh->series;
        if (tag_count_ > 0 && depth > DepthLimit(shard.count.load(std::memory_order_relaxed))) {
          lock.unlock();
          Rebalance(shard, values);
        }
        return made;
      }
      // Another writer linked a node here first; `n` now holds it.
    }
    if (tag_count_ == 0) return Found(n, fresh, reserved, shard);
    // One comparison at this level's position decides the direction; only
    // an equal value there can mean the same series.
    const size_t pos = n->pos;
    const std::string_view here = n->series->value(pos);
    if (values[pos] < here) {
      slot = &n->left;
    } else {
      if (values[pos] == here && n->hash == hash && Equal(*n->series, values)) return Found(n, fresh, reserved, shard);
      slot = &n->right;
    }
    ++depth;
  }
}

void ShardingCollector::ForEach(const std::function<void(Series&)>& fn) {
  for (auto& shard : shards_) {
    std::shared_lock lock(lock_);
    for (Node* n = shard->newest.load(std::memory_order_acquire); n; n = n->older) fn(*n->series);
  }
}

size_t ShardingCollector::Height() const {
  size_t height = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(lock_);
    std::vector<std::pair<const Node*, size_t>> stack;
    if (const Node* r = shard->root.load(std::memory_order_acquire)) stack.emplace_back(r, 1);
    while (!stack.empty()) {
      auto [n, d] = stack.back();
      stack.pop_back();
      height = std::max(height, d);
      if (const Node* l = n->left.load(std::memory_order_acquire)) stack.emplace_back(l, d + 1);
      if (const Node* r = n->right.load(std::memory_order_acquire)) stack.emplace_back(r, d + 1);
    }
  }
  return height;
}

size_t ShardingCollector::SeriesCount() const {
  size_t total = 0;
  for (const auto& shard : shards_) total += shard->count.load(std::memory_order_relaxed);
  return total;
}

size_t ShardingCollector::DepthLimit(size_t size) const {
  // A rebuilt subtree is about log2(size) deep; nodes inserted since split
  // on the depth cycle, which may spend up to k levels on equal values.
  const size_t k = tag_count_ < 1 ? 1 : tag_count_;
  return 2 * size_t(std::bit_width(size)) + k + 4;
}

ShardingCollector::Node* ShardingCollector::Build(std::span<Node*> nodes, size_t depth) const {
  if (nodes.empty()) return nullptr;
  if (tag_count_ == 0) return nodes[0];  // without tags there is one series
  size_t pos = depth % tag_count_;
  for (size_t step = 0; step < tag_count_; ++step) {
    const size_t p = (depth + step) % tag_count_;
    const std::string_view first = nodes[0]->series->value(p);
    if (std::any_of(nodes.begin() + 1, nodes.end(), [&](const Node* n) { return n->series->value(p) != first; })) {
      pos = p;
      break;
    }
  }
  std::sort(nodes.begin(), nodes.end(),
            [pos](const Node* a, const Node* b) { return a->series->value(pos) < b->series->value(pos); });
  // The first node of the median's value: everything before it sorts
  // strictly before (goes left), everything after is equal or greater.
  size_t mid = nodes.size() / 2;
  const std::string_view median = nodes[mid]->series->value(pos);
  while (mid > 0 && nodes[mid - 1]->series->value(pos) == median) --mid;
  Node* root = nodes[mid];
  root->pos = uint32_t(pos);
  root->left.store(Build(nodes.subspan(0, mid), depth + 1), std::memory_order_relaxed);
  root->right.store(Build(nodes.subspan(mid + 1), depth + 1), std::memory_order_relaxed);
  return root;
}

void ShardingCollector::Rebalance(Shard& shard, std::span<const std::string_view> values) {
  std::unique_lock lock(lock_);
  // The path from the root to the series (cleanup may have removed it).
  std::vector<std::atomic<Node*>*> slots;
  std::atomic<Node*>* slot = &shard.root;
  for (;;) {
    Node* n = slot->load(std::memory_order_relaxed);
    if (n == nullptr) return;
    slots.push_back(slot);
    if (Equal(*n->series, values)) break;
    slot = values[n->pos] < n->series->value(n->pos) ? &n->left : &n->right;
  }
  if (slots.size() - 1 <= DepthLimit(shard.count.load(std::memory_order_relaxed))) return;

  // Walk up counting subtree sizes; the deepest ancestor whose subtree holds
  // the series too deep for its size is rebuilt.
  std::vector<Node*> stack;
  auto count = [&stack](Node* top) {
    size_t c = 0;
    stack.clear();
    if (top) stack.push_back(top);
    while (!stack.empty()) {
      Node* n = stack.back();
      stack.pop_back();
      ++c;
      if (Node* l = n->left.load(std::memory_order_relaxed)) stack.push_back(l);
      if (Node* r = n->right.load(std::memory_order_relaxed)) stack.push_back(r);
    }
    return c;
  };
  const size_t last = slots.size() - 1;
  size_t size = count(slots[last]->load(std::memory_order_relaxed));
  for (size_t i = last; i-- > 0;) {
    Node* n = slots[i]->load(std::memory_order_relaxed);
    Node* on_path = slots[i + 1]->load(std::memory_order_relaxed);
    Node* other = n->left.load(std::memory_order_relaxed) == on_path ? n->right.load(std::memory_order_relaxed)
                                                                    : n->left.load(std::memory_order_relaxed);
    size += 1 + count(other);
    if (last - i > DepthLimit(size)) {
      std::vector<Node*> nodes;
      nodes.reserve(size);
      stack.clear();
      stack.push_back(n);
      while (!stack.empty()) {
        Node* x = stack.back();
        stack.pop_back();
        nodes.push_back(x);
        if (Node* l = x->left.load(std::memory_order_relaxed)) stack.push_back(l);
        if (Node* r = x->right.load(std::memory_order_relaxed)) stack.push_back(r);
      }
      slots[i]->store(Build(nodes, i), std::memory_order_release);
      return;
    }
  }
}

uint32_t ExpireRounds(std::chrono::nanoseconds expire, std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero() || expire <= std::chrono::nanoseconds::zero()) return 1;
  uint64_t whole = uint64_t(expire.count() / period.count());
  if (expire.count() % period.count() != 0) whole++;
  return uint32_t(std::min<uint64_t>(whole + 1, std::numeric_limits<uint32_t>::max()));
}

GcResult ShardingCollector::GC(uint32_t expire_rounds, double threshold) {
  GcResult result;
  for (auto& shard_ptr : shards_) {
    Shard& shard = *shard_ptr;
    size_t idle = 0;
    size_t total = 0;
    {
      std::shared_lock lock(lock_);
      for (Node* n = shard.newest.load(std::memory_order_acquire); n; n = n->older) {
        ++total;
        if (n->series->AddIdleRound() >= expire_rounds) ++idle;
      }
    }
    result.expired += idle;
    if (idle == 0 || double(idle) < threshold * double(total)) continue;

    // Rebuild: no walk is in the tree while the exclusive lock is held, and
    // no emitter can take a new reference to a series without walking it.
    std::unique_lock lock(lock_);
    std::vector<Node*> keep;
    for (Node* n = shard.newest.load(std::memory_order_relaxed); n;) {
      Node* older = n->older;
      // Whether an emitter still holds the series is asked first. One that
      // emitted and let go before this check marked the series live before
      // letting go, and the acquire fence makes that mark visible here;
      // asked the other way round, a value could land between the two reads
      // and go with the series.
      bool drop = false;
      if (n->series.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        drop = n->series->idle_rounds() >= expire_rounds;
      }
      if (drop) {
        delete n;
        ++result.removed;
      } else {
        keep.push_back(n);
      }
      n = older;
    }
    Node* chain = nullptr;
    for (auto it = keep.rbegin(); it != keep.rend(); ++it) {  // oldest first
      (*it)->older = chain;
      chain = *it;
    }
    shard.newest.store(chain, std::memory_order_release);
    shard.root.store(Build(keep, 0), std::memory_order_release);
    shard.count.store(keep.size(), std::memory_order_relaxed);
  }
  return result;
}

}  // namespace qarn::metrics_sdk
