// The declared metric names of a client and their types (per scope: the
// older client declares names per namespace prefix), read on every
// emission without a lock. Names are added under the client's exclusive
// lock and never removed or retyped, so a reader needs no more than the
// atomic loads of an open-addressing table; a full table is replaced by one
// twice its size, and the old ones are kept (their sizes add up to less than
// the last one's) for readers still walking them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::metrics {

class NameTypes {
 public:
  static constexpr int32_t kAbsent = -1;

  NameTypes() = default;
  NameTypes(const NameTypes&) = delete;
  NameTypes& operator=(const NameTypes&) = delete;

  // The type `name` was declared with in `scope`, or kAbsent. Any thread,
  // no lock.
  int32_t Find(std::string_view name, std::string_view scope = {}) const;
  // Declares `name` in `scope` with `mt` unless it is declared already;
  // returns the type it has now. Callers serialise Add among themselves.
  int32_t Add(std::string_view name, int32_t mt, std::string_view scope = {});

 private:
  struct Entry {
    std::string scope;
    std::string name;
    int32_t mt;
    size_t hash;
  };
  struct Table {
    explicit Table(size_t n) : mask(n - 1), slots(new std::atomic<const Entry*>[n]) {
      for (size_t i = 0; i < n; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
    }
    size_t mask;
    std::unique_ptr<std::atomic<const Entry*>[]> slots;
  };
  static size_t Hash(std::string_view scope, std::string_view name);
  static void Insert(const Table& t, const Entry* e, std::memory_order order);

  std::atomic<const Table*> table_{nullptr};
  // Writers only.
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace qarn::metrics
