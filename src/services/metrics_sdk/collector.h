// The series index of a metric: `shard_count` shards, each a k-d tree keyed
// by the tuple of tag values. A tree cycles through the tag positions by
// depth and goes left when the value at that position sorts before the
// node's (byte-wise), right otherwise. Each tree also chains its nodes in
// creation order, which packing walks newest first.
//
// Lookups and insertions run concurrently under the collector's shared lock
// (a read-mostly lock: readers on different threads write no common line):
// a lookup walks without further synchronisation and a new node is linked by
// compare-and-swap on the empty child (a loser continues its walk from the
// winner's node). Cleanup rebuilds a shard's tree under the exclusive lock,
// so no walk sees a freed node.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "services/metrics_sdk/read_mostly_lock.h"
#include "services/metrics_sdk/series.h"

namespace qarn::metrics_sdk {

// The most series one metric may hold, over all its shards.
inline constexpr size_t kMaxSeriesPerMetric = 8388608;

// 32-bit FNV-1a of the values' bytes concatenated without separators.
uint32_t HashTagValues(std::span<const std::string_view> values);

struct GcResult {
  size_t expired = 0;  // series found idle long enough
  size_t removed = 0;  // series dropped by rebuilt shards
};

// ExpireRounds is how many idle cleanup rounds, `period` apart, a series
// must sit out before it goes, so that only a series not written for the
// whole of `expire` is removed: a series written just before a round counts
// that round as idle, so one round more than expire / period (rounded up).
// A cleanup period of 0 or less gives 1.
uint32_t ExpireRounds(std::chrono::nanoseconds expire, std::chrono::nanoseconds period);

class ShardingCollector {
 public:
  // A shard refuses new series once it holds `force_drop`.
  ShardingCollector(std::shared_ptr<MetricCore> core, size_t shard_count, size_t force_drop);
  ~ShardingCollector();
  ShardingCollector(const ShardingCollector&) = delete;
  ShardingCollector& operator=(const ShardingCollector&) = delete;

  // The series with these values (one per tag name, already validated),
  // made on first use. `created` (optional) reports a new series.
  Result<std::shared_ptr<Series>> Get(std::span<const std::string_view> values, bool* created = nullptr);

  // Every series, shard by shard, newest first within a shard.
  void ForEach(const std::function<void(Series&)>& fn);

  // Adds one idle round to every series; a shard whose series idle for at
  // least `expire_rounds` rounds make up `threshold` of it or more is
  // rebuilt without them. A series an emitter still holds stays.
  GcResult GC(uint32_t expire_rounds, double threshold);

  size_t SeriesCount() const;
  // Nodes on the longest root-to-leaf path of any shard.
  size_t Height() const;
  size_t shard_count() const { return shards_.size(); }

 private:
  struct Node {
    std::shared_ptr<Series> series;
    std::atomic<Node*> left{nullptr};
    std::atomic<Node*> right{nullptr};
    Node* older = nullptr;  // creation chain
    uint32_t hash = 0;      // HashTagValues of the series, checked before its values
    uint32_t pos = 0;       // the tag position this node splits on
  };
  struct alignas(64) Shard {
    std::atomic<Node*> root{nullptr};
    std::atomic<Node*> newest{nullptr};
    std::atomic<size_t> count{0};
    std::atomic<bool> watermark_noticed{false};
  };

  bool Equal(const Series& s, std::span<const std::string_view> values) const;
  static std::shared_ptr<Series> Found(Node* n, Node* fresh, bool reserved, Shard& shard);
  // The deepest a node should sit in a subtree of `size` nodes.
  size_t DepthLimit(size_t size) const;
  // Rebuilds the scapegoat subtree on the path to the series with `values`.
  void Rebalance(Shard& shard, std::span<const std::string_view> values);
  // Links `nodes` into a balanced subtree whose root sits at `depth`.
  Node* Build(std::span<Node*> nodes, size_t depth) const;

  std::shared_ptr<MetricCore> core_;
  size_t tag_count_;
  size_t force_drop_;
  std::vector<std::unique_ptr<Shard>> shards_;
  // Shared by walks and insertions, exclusive for rebuilds (of any shard).
  mutable ReadMostlyLock lock_;
};

}  // namespace qarn::metrics_sdk
