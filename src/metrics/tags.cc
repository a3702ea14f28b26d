/*
 * Encodes tags as text and shares one encoding per distinct tag set. An emission's tags become a
 * key, the key picks a shard, and a new entry joins the key with the global tags' encoding. Locks
 * are taken in the order shard, then global tags, so a deferred tag source must not call back into
 * either.
 */
#include "metrics/tags.h"

#include <cstring>
#include <mutex>

#include "metrics/settings.h"

namespace qarn::metrics {

// Runs for every tag of every emission: test eight bytes at a time.
bool IsValidString(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // OR keeps any high bit seen, so one test at the end covers all bytes. An 11-byte string takes
    // one 8-byte word and three single bytes, which land in the lowest byte of acc, also covered
    // by kHigh.
    acc |= w;
  }
  for (; i < s.size(); i++) acc |= static_cast<unsigned char>(s[i]);
  return (acc & kHigh) == 0;
}

void AppendTags(std::string& out, std::span<const T> tags) {
  for (const T& t : tags) {
    if (!IsValidString(t.Name) || !IsValidString(t.Value)) continue;
    if (!out.empty()) out += '|';
    out.append(t.Name).append(1, '=').append(t.Value);
  }
}

// The caller holds mu_ exclusively. The text is rebuilt from the tags that remain, then the new
// tag is added at the end: a=1, b=2 with a new a=3 gives "b=2|a=3". An invalid tag stays in tags_
// but not in tb_.
void GlobalTags::addLocked(std::string name, std::string value) const {
  std::erase_if(tags_, [&](const T& t) { return t.Name == name; });
  tb_.clear();
  AppendTags(tb_, tags_);
  tags_.push_back(T{std::move(name), std::move(value)});
  AppendTags(tb_, std::span<const T>(&tags_.back(), 1));
}

void GlobalTags::Add(std::string name, std::string value) {
  resolve();
  std::unique_lock lock(mu_);
  addLocked(std::move(name), std::move(value));
}

void GlobalTags::Defer(std::function<std::vector<T>()> source) {
  std::unique_lock lock(mu_);
  deferred_ = std::move(source);
  has_deferred_.store(true, std::memory_order_release);
}

void GlobalTags::resolve() const {
  // Once the source has run, readers pass here without the exclusive lock.
  if (!has_deferred_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mu_);
  if (!has_deferred_.load(std::memory_order_relaxed)) return;  // another reader was first
  // The source runs under the lock, so every reader waits for its tags.
  for (T& t : deferred_()) addLocked(std::move(t.Name), std::move(t.Value));
  deferred_ = nullptr;
  has_deferred_.store(false, std::memory_order_release);
}

void GlobalTags::Reset() {
  std::unique_lock lock(mu_);
  tags_.clear();
  tb_.clear();
  deferred_ = nullptr;
  has_deferred_.store(false, std::memory_order_release);
}

std::string GlobalTags::Encoding() const {
  resolve();
  std::shared_lock lock(mu_);
  return tb_;
}

std::vector<T> GlobalTags::List() const {
  resolve();
  std::shared_lock lock(mu_);
  return tags_;
}

GlobalTags& ProcessGlobalTags() {
  static auto* g = new GlobalTags();
  return *g;
}

void AddGlobalTag(std::string name, std::string value) { ProcessGlobalTags().Add(std::move(name), std::move(value)); }

std::shared_ptr<const CachedTags> TagCache::GetOrCreate(std::span<const T> tags) {
  // Reusing one string per thread lets a lookup of a known set run without allocating once the
  // buffer is large enough.
  thread_local std::string key = [] {
    std::string s;
    s.reserve(512);
    return s;
  }();
  key.clear();
  // The key follows the order of the tags, so a=1|b=2 and b=2|a=1 are two entries. Sets that
  // differ only in invalid tags share one.
  AppendTags(key, tags);
  size_t h = Hash()(key);
  Shard& shard = shards_[(h >> 7) % kShards];
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.m.find(std::string_view(key));
    if (it != shard.m.end()) return it->second;
  }
  std::shared_ptr<const CachedTags> entry;
  {
    std::unique_lock lock(shard.mu);
    // Another thread may have inserted the key between the two locks.
    auto it = shard.m.find(std::string_view(key));
    if (it != shard.m.end()) return it->second;
    auto created = std::make_shared<CachedTags>();
    // The global tags are fixed into the entry here; tags added later show up only in entries
    // created afterwards.
    std::string global = globals_->Encoding();
    created->tb = key;
    if (!key.empty() && !global.empty()) created->tb.push_back('|');
    created->tb.append(global);
    entry = created;
    shard.m.emplace(key, entry);
    size_.fetch_add(1, std::memory_order_relaxed);
  }
  // The shard lock must be released by now, because Trim locks every shard it visits, this one
  // included.
  uint64_t n = setn_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % kTrimEvery == 0) Trim();
  return entry;
}

// Trim walks the shards in order, deleting entries until at most kTrimEvery
// remain (at least one goes). Samples still holding a deleted entry keep it
// alive; the next use of that tag set creates a fresh one.
void TagCache::Trim() {
  std::vector<std::string> samples;
  bool done = false;
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    for (auto it = shard.m.begin(); it != shard.m.end();) {
      if (samples.size() < 3) samples.push_back(it->first);
      it = shard.m.erase(it);
      // size_ counts all shards together. With 32765 entries, 16382 are erased before 16383
      // remain, if no other thread inserts meanwhile.
      size_t left = size_.fetch_sub(1, std::memory_order_relaxed) - 1;
      if (left <= kTrimEvery) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  std::string line = "[WARN] basekit/metrics: too many tags. samples: [";
  for (size_t i = 0; i < samples.size(); i++) {
    if (i > 0) line.push_back(' ');
    line.append(samples[i]);
  }
  line.push_back(']');
  PrintDiagnostic(line);
}

}  // namespace qarn::metrics
