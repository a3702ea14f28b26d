// Tags: their text encoding, the process-wide global tags and the per-client
// cache that shares one encoding per distinct tag set.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/entity.h"

namespace qarn::metrics {

struct T {
  std::string Name;
  std::string Value;
};

// IsValidString: 1 to 255 bytes, each below 0x80.
bool IsValidString(std::string_view s);

// AppendTags appends "name=value" for each valid tag in order, separated by
// "|" (also from what `out` already holds). Invalid tags are skipped.
void AppendTags(std::string& out, std::span<const T> tags);

// GlobalTags are appended to every tag set of the process.
class GlobalTags {
 public:
  // Reset removes every tag, and a deferred source (tests start from a clean
  // set).
  void Reset();
  // Add replaces every tag named `name` by {name, value}, placed last.
  void Add(std::string name, std::string value);
  // Defer has `source` called, once, the first time the set is read or
  // changed, and its tags added in order as by Add: the deployment tags cost
  // system calls that a short-lived process that never emits can skip.
  void Defer(std::function<std::vector<T>()> source);
  std::string Encoding() const;
  std::vector<T> List() const;

 private:
  void addLocked(std::string name, std::string value) const;
  // Runs the deferred source, if any; called with no lock held.
  void resolve() const;

  // Mutable: a read may first add the deferred tags.
  mutable std::shared_mutex mu_;
  mutable std::vector<T> tags_;
  mutable std::string tb_;
  mutable std::function<std::vector<T>()> deferred_;
  mutable std::atomic<bool> has_deferred_{false};
};
GlobalTags& ProcessGlobalTags();
void AddGlobalTag(std::string name, std::string value);

// TagCache maps the encoding of a tag set (without the global tags) to its
// CachedTags. A lookup of a known set takes a shared lock on one of several
// shards only, so emitting threads rarely meet.
class TagCache {
 public:
  static constexpr uint64_t kTrimEvery = 16383;

  explicit TagCache(GlobalTags* globals = &ProcessGlobalTags()) : globals_(globals) {}
  TagCache(const TagCache&) = delete;
  TagCache& operator=(const TagCache&) = delete;

  // GetOrCreate returns the shared entry for `tags`, creating it once. Every
  // 16383rd insertion trims the cache back to at most 16383 entries and
  // prints a warning with up to three of the dropped keys.
  std::shared_ptr<const CachedTags> GetOrCreate(std::span<const T> tags);

  size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const CachedTags>, Hash, std::equal_to<>> m;
  };
  static constexpr size_t kShards = 16;

  void Trim();

  GlobalTags* globals_;
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> setn_{0};
  std::atomic<size_t> size_{0};
};

}  // namespace qarn::metrics
