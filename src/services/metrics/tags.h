// Tags: their text encoding, the process-wide global tags and the per-client
// cache that shares one encoding per distinct tag set.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/metrics/entity.h"

namespace qarn::metrics {

struct T {
  std::string Name;
  std::string Value;
};

// IsValidString: 1 to 255 bytes, each below 0x80.
bool IsValidString(std::string_view s);

// The bytes of a string of fewer than eight bytes as one word, without a
// call: two overlapping four-byte loads, or the first, middle and last byte
// (which, with the length, are all of them).
inline uint64_t ShortWord(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | (uint64_t(b) << 32);
  }
  if (n == 0) return 0;
  return uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 | uint64_t(uint8_t(p[n - 1])) << 16;
}

// MixHash folds `s` (its bytes and its length) into `h`, eight bytes at a
// time: a quick hash for tables in memory, not a stable or keyed one.
inline uint64_t MixHash(uint64_t h, std::string_view s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const size_t n = s.size();
  uint64_t w;
  if (n < 8) {
    w = ShortWord(s.data(), n);
  } else {
    size_t i = 0;
    for (; i + 8 < n; i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 32;
    }
    std::memcpy(&w, s.data() + n - 8, 8);  // the last eight, overlapping when n is not a multiple
  }
  h = (h ^ w ^ (uint64_t(n) << 56)) * kMul;
  return h ^ (h >> 29);
}

// Whether a and b hold the same bytes (short ones compared as one word).
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  return n < 8 ? ShortWord(a.data(), n) == ShortWord(b.data(), n) : std::memcmp(a.data(), b.data(), n) == 0;
}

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

// ThreadAlias is a thread's alias of a shared entry: the same address,
// counted by a block of that thread's own, made anew once the thread has
// handed a batch off (TagCache::HandedOff) so the receiver and the thread
// never write one reference count at once. One thread uses it.
class ThreadAlias {
 public:
  // Get returns the alias of `shared`, renewed when there is none yet or
  // the thread handed a batch off since. Reset before `shared` changes.
  const std::shared_ptr<const CachedTags>& Get(const std::shared_ptr<const CachedTags>& shared);
  void Reset() { tt_.reset(); }

 private:
  std::shared_ptr<const CachedTags> tt_;
  uint64_t handoffs_ = 0;  // the thread's handoff count when tt_ was made
};

// TagCache maps the encoding of a tag set (without the global tags) to its
// CachedTags. Each thread keeps the sets it used recently in a small table
// of its own, so a known set is found without a lock and without a write to
// a line that other threads write: the entry it hands out is counted by a
// reference count of that thread's (an alias of the shared entry, the same
// address; a fresh block per batch the thread fills). Otherwise the lookup takes a shared lock on one of several
// shards. A trim makes every thread's table stale.
class TagCache {
 public:
  static constexpr uint64_t kTrimEvery = 16383;

  explicit TagCache(GlobalTags* globals = &ProcessGlobalTags());
  TagCache(const TagCache&) = delete;
  TagCache& operator=(const TagCache&) = delete;

  // GetOrCreate returns the shared entry for `tags`, creating it once. Every
  // 16383rd insertion trims the cache back to at most 16383 entries and
  // prints a warning with up to three of the dropped keys.
  std::shared_ptr<const CachedTags> GetOrCreate(std::span<const T> tags);
  // Shared is GetOrCreate for a caller that keeps the entry itself: the
  // shared entry, not an alias, and in `*trims` the trim count read before
  // the lookup (a kept entry is stale once trims() differs).
  std::shared_ptr<const CachedTags> Shared(std::span<const T> tags, uint64_t* trims);
  uint64_t trims() const { return trims_.load(std::memory_order_acquire); }
  // Tells this cache from every other of the process, even one at the same
  // address later.
  uint64_t id() const { return id_; }

  size_t size() const { return size_.load(std::memory_order_relaxed); }

  // Called by a thread that hands a batch of its samples to another (the
  // sending workers release the references it holds): the thread's next
  // references to each set are counted in a fresh block, so the two threads
  // do not write one reference count at once.
  static void HandedOff();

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

  struct Recent;
  void Trim();
  Recent& Find(std::span<const T> tags, uint64_t* trims);
  std::shared_ptr<const CachedTags> SharedByKey(const std::string& key);

  const uint64_t id_;  // tells this cache's entries in the threads' tables from others'
  std::atomic<uint64_t> trims_{0};
  GlobalTags* globals_;
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> setn_{0};
  std::atomic<size_t> size_{0};
};

}  // namespace qarn::metrics
