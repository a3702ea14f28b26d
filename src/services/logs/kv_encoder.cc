/*
 * Writes key-value pairs into a text buffer and recycles encoders through one mutex-guarded idle
 * list. Get prefers the encoder returned last, and Put resets each one it may store.
 */
#include "services/logs/kv_encoder.h"

#include <mutex>
#include <vector>

namespace qarn::logs {
namespace {

constexpr size_t kMaxIdle = 16;
constexpr size_t kMaxKeptCapacity = 64 * 1024;

struct PoolState {
  std::mutex mu;
  std::vector<std::unique_ptr<QXLogKVEncoder>> idle;
};

PoolState& state() {
  static auto* s = new PoolState();  // immortal: threads may still log at exit
  return *s;
}

}  // namespace

void QXLogKVEncoder::AppendKVs(std::span<const Value> values) {
  // Testing i + 1 keeps an odd last value out: five values give two pairs.
  for (size_t i = 0; i + 1 < values.size(); i += 2) {
    AppendValue(buf_, values[i]);
    buf_ += '=';
    AppendValue(buf_, values[i + 1]);
    buf_ += ' ';
  }
}

std::unique_ptr<QXLogKVEncoder> EncoderPool::Get() {
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    if (!s.idle.empty()) {
      auto e = std::move(s.idle.back());
      s.idle.pop_back();
      return e;
    }
  }
  return std::make_unique<QXLogKVEncoder>();
}

void EncoderPool::Put(std::unique_ptr<QXLogKVEncoder> e) {
  // Checked before Reset, which would keep the oversized buffer; the encoder is freed instead of
  // stored.
  if (!e || e->Capacity() > kMaxKeptCapacity) return;
  e->Reset();
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.idle.size() < kMaxIdle) s.idle.push_back(std::move(e));
}

EncoderPool& encoderPool() {
  static EncoderPool pool;
  return pool;
}

}  // namespace qarn::logs
