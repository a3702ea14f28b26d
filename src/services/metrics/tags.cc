#include "services/metrics/tags.h"

#include <cstring>
#include <mutex>

#include "services/metrics/settings.h"
#include "platform/per_thread.h"

namespace qarn::metrics {

// Runs for every tag of every emission: test eight bytes at a time (two
// overlapping words for the tail), four for shorter strings.
bool IsValidString(std::string_view s) {
  const size_t n = s.size();
  if (n == 0 || n > 255) return false;
  const char* p = s.data();
  if (n >= 8) {
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t acc = 0;
    uint64_t w;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      acc |= w;
    }
    std::memcpy(&w, p + n - 8, 8);
    return ((acc | w) & kHigh) == 0;
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080U) == 0;
  }
  unsigned acc = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) |
                 static_cast<unsigned char>(p[n - 1]);
  return (acc & 0x80U) == 0;
}

void AppendTags(std::string& out, std::span<const T> tags) {
  for (const T& t : tags) {
    if (!IsValidString(t.Name) || !IsValidString(t.Value)) continue;
    if (!out.empty()) out += '|';
    out.append(t.Name).append(1, '=').append(t.Value);
  }
}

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

namespace {

std::atomic<uint64_t> next_cache_id{1};

}  // namespace

// A thread's recently used tag sets, by hash.
struct TagCache::Recent {
  uint64_t cache = 0;  // TagCache::id_; 0: empty
  uint64_t trims = 0;  // the cache's trim count when this was filled
  size_t hash = 0;
  std::string key;
  std::shared_ptr<const CachedTags> shared;  // the cache's entry
  ThreadAlias alias;                         // and this thread's alias of it
};

namespace {

constexpr size_t kRecent = 64;

thread_local uint64_t handoffs = 0;

}  // namespace

TagCache::TagCache(GlobalTags* globals)
    : id_(next_cache_id.fetch_add(1, std::memory_order_relaxed)), globals_(globals) {}

namespace {

// Tags past this many are checked again where their validity is needed.
constexpr size_t kMaskedTags = 64;

// The hash of what AppendTags makes of `tags`, without making it; the
// validity of the first 64 tags goes to `valid`, a bit each.
uint64_t HashEncoding(std::span<const T> tags, uint64_t& valid) {
  uint64_t h = 0x243F6A8885A308D3ULL;
  valid = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    const T& t = tags[i];
    if (!IsValidString(t.Name) || !IsValidString(t.Value)) continue;
    if (i < kMaskedTags) valid |= uint64_t(1) << i;
    h = MixHash(MixHash(h, t.Name), t.Value);
  }
  return h;
}

// Whether the n bytes at a and b are equal.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  return n < 8 ? ShortWord(a, n) == ShortWord(b, n) : std::memcmp(a, b, n) == 0;
}

// Whether `key` is what AppendTags makes of `tags` (`valid` as HashEncoding
// gave it).
bool IsEncoding(std::string_view key, std::span<const T> tags, uint64_t valid) {
  const char* p = key.data();
  const char* const end = p + key.size();
  bool first = true;
  for (size_t i = 0; i < tags.size(); ++i) {
    const T& t = tags[i];
    if (i < kMaskedTags ? (valid >> i & 1) == 0 : !IsValidString(t.Name) || !IsValidString(t.Value)) continue;
    const size_t n = t.Name.size();
    const size_t v = t.Value.size();
    // ["|"] name "=" value
    const size_t need = (first ? 0 : 1) + n + 1 + v;
    if (size_t(end - p) < need) return false;
    if (!first && *p++ != '|') return false;
    if (!SameBytes(p, t.Name.data(), n) || p[n] != '=' || !SameBytes(p + n + 1, t.Value.data(), v)) return false;
    p += n + 1 + v;
    first = false;
  }
  return p == end;
}

// A reference count of a thread's own, on a cache line of its own: the
// blocks a thread makes one after the other would otherwise share lines,
// and the workers release the older one while the thread counts the newer.
struct alignas(64) OwnCount {
  std::shared_ptr<const CachedTags> shared;
};

// The same entry, with a reference count of its own.
std::shared_ptr<const CachedTags> Alias(const std::shared_ptr<const CachedTags>& shared) {
  return std::shared_ptr<const CachedTags>(std::make_shared<OwnCount>(OwnCount{shared}), shared.get());
}

}  // namespace

TagCache::Recent& TagCache::Find(std::span<const T> tags, uint64_t* trims_out) {
  thread_local auto* const recent_sets = platform::NewPerThread<std::array<Recent, kRecent>>();
  auto& recent = *recent_sets;
  // A known set is matched against this thread's copy of its encoding.
  uint64_t valid;
  const uint64_t h = HashEncoding(tags, valid);
  // Read before the shared lookup: a trim that ends after it makes this
  // thread's copy stale, so an entry it dropped is never handed out again.
  const uint64_t trims = trims_.load(std::memory_order_acquire);
  *trims_out = trims;
  Recent& r = recent[h % kRecent];
  if (r.cache == id_ && r.trims == trims && r.hash == h && IsEncoding(r.key, tags, valid)) return r;

  thread_local std::string* const key_buf = [] {
    std::string* s = platform::NewPerThread<std::string>();
    s->reserve(512);
    return s;
  }();
  std::string& key = *key_buf;
  key.clear();
  AppendTags(key, tags);
  r.shared = SharedByKey(key);
  r.cache = id_;
  r.trims = trims;
  r.hash = h;
  r.key = key;
  r.alias.Reset();
  return r;
}

std::shared_ptr<const CachedTags> TagCache::GetOrCreate(std::span<const T> tags) {
  uint64_t trims;
  Recent& r = Find(tags, &trims);
  return r.alias.Get(r.shared);
}

std::shared_ptr<const CachedTags> TagCache::Shared(std::span<const T> tags, uint64_t* trims) {
  return Find(tags, trims).shared;
}

const std::shared_ptr<const CachedTags>& ThreadAlias::Get(const std::shared_ptr<const CachedTags>& shared) {
  if (!tt_ || handoffs_ != handoffs) {
    tt_ = Alias(shared);
    handoffs_ = handoffs;
  }
  return tt_;
}

void TagCache::HandedOff() { ++handoffs; }

std::shared_ptr<const CachedTags> TagCache::SharedByKey(const std::string& key) {
  const size_t h = Hash()(key);
  Shard& shard = shards_[(h >> 7) % kShards];
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.m.find(std::string_view(key));
    if (it != shard.m.end()) return it->second;
  }
  std::shared_ptr<const CachedTags> entry;
  {
    std::unique_lock lock(shard.mu);
    auto it = shard.m.find(std::string_view(key));
    if (it != shard.m.end()) return it->second;
    auto created = std::make_shared<CachedTags>();
    std::string global = globals_->Encoding();
    created->tb = key;
    if (!key.empty() && !global.empty()) created->tb.push_back('|');
    created->tb.append(global);
    entry = created;
    shard.m.emplace(key, entry);
    size_.fetch_add(1, std::memory_order_relaxed);
  }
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
      size_t left = size_.fetch_sub(1, std::memory_order_relaxed) - 1;
      if (left <= kTrimEvery) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  trims_.fetch_add(1, std::memory_order_release);
  std::string line = "[WARN] basekit/metrics: too many tags. samples: [";
  for (size_t i = 0; i < samples.size(); i++) {
    if (i > 0) line.push_back(' ');
    line.append(samples[i]);
  }
  line.push_back(']');
  PrintDiagnostic(line);
}

}  // namespace qarn::metrics
