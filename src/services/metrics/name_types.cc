/*
 * Maps a (scope, name) pair to an integer type through a linear-probing table that readers walk
 * without a lock. Add looks the pair up first, grows the table if needed, then publishes the new
 * entry with a release store that pairs with the acquire loads in Find. Old and new tables point
 * at the same entries, which entries_ owns, so growing copies pointers only.
 */
#include "services/metrics/name_types.h"

#include "services/metrics/tags.h"

namespace qarn::metrics {

size_t NameTypes::Hash(std::string_view scope, std::string_view name) {
  return size_t(MixHash(MixHash(0x13198A2E03707344ULL, scope), name));
}

int32_t NameTypes::Find(std::string_view name, std::string_view scope) const {
  const Table* t = table_.load(std::memory_order_acquire);
  if (t == nullptr) return kAbsent;
  const size_t h = Hash(scope, name);
  // Table sizes are powers of two, so the mask acts as a modulo: with 16 slots, a probe at 15
  // wraps to 0.
  for (size_t i = h & t->mask;; i = (i + 1) & t->mask) {
    const Entry* e = t->slots[i].load(std::memory_order_acquire);
    if (e == nullptr) return kAbsent;
    if (e->hash == h && e->name == name && e->scope == scope) return e->mt;
  }
}

void NameTypes::Insert(const Table& t, const Entry* e, std::memory_order order) {
  size_t i = e->hash & t.mask;
  while (t.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t.mask;
  t.slots[i].store(e, order);
}

int32_t NameTypes::Add(std::string_view name, int32_t mt, std::string_view scope) {
  if (int32_t have = Find(name, scope); have != kAbsent) return have;
  const Table* t = table_.load(std::memory_order_relaxed);
  // At most half full, so every probe ends at an empty slot.
  if (t == nullptr || 2 * (entries_.size() + 1) > t->mask + 1) {
    // The ninth entry is the first to outgrow 16 slots: 2 * (8 + 1) = 18, so the size becomes 32.
    auto bigger = std::make_unique<Table>(t == nullptr ? 16 : 2 * (t->mask + 1));
    for (const auto& e : entries_) Insert(*bigger, e.get(), std::memory_order_relaxed);
    t = bigger.get();
    tables_.push_back(std::move(bigger));
    // The release store makes the relaxed slot stores above visible to a reader that loads this
    // pointer.
    table_.store(t, std::memory_order_release);
  }
  entries_.push_back(std::make_unique<Entry>(Entry{std::string(scope), std::string(name), mt, Hash(scope, name)}));
  Insert(*t, entries_.back().get(), std::memory_order_release);
  return mt;
}

}  // namespace qarn::metrics
