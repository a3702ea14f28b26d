/*
 * Lends out connections and keeps returned ones for reuse, within a limit on how many are open.
 * Get takes an idle connection, opens a new one or waits; the borrower ends with Put to return it
 * or Close to discard it. mu_ guards the idle queue, the released flag, the generation and the
 * waiter count, while opening_ and max_active_ are atomics. Each change that may let a waiter go
 * on is followed by a notification on changed_.
 */
#include "services/metrics_sdk/channel_pool.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qarn::metrics_sdk {

ChannelPool::ChannelPool(ChannelPoolConfig config)
    : config_(std::move(config)), max_active_(std::max(config_.max_cap, 1)) {}

ChannelPool::~ChannelPool() { Release(); }

Result<std::shared_ptr<ChannelPool>> ChannelPool::New(ChannelPoolConfig config) {
  if (config.initial_cap < 0 || config.max_idle < config.initial_cap) return Fail("invalid capacity settings");
  if (!config.factory) return Fail("invalid factory func settings");
  if (!config.close) return Fail("invalid close func settings");
  std::shared_ptr<ChannelPool> pool(new ChannelPool(std::move(config)));
  for (int i = 0; i < pool->config_.initial_cap; i++) {
    auto c = pool->config_.factory();
    if (!c) {
      // Closes the connections opened so far: if the third of three fails, the first two are in
      // idle_ and go here.
      pool->Release();
      return Fail("factory is not able to fill the pool: " + c.error().message);
    }
    std::lock_guard lock(pool->mu_);
    pool->idle_.push_back(ConnPtr(new PooledConn(std::move(*c), pool->Now())));
    pool->opening_.fetch_add(1);
  }
  return pool;
}

Clock::time_point ChannelPool::Now() const { return config_.now ? config_.now() : Clock::now(); }

void ChannelPool::SignalStatusChange() {
  {
    std::lock_guard lock(mu_);
    // Raised under mu_, so a Get between its checks and its wait cannot miss the change. Callers
    // must not hold mu_ themselves.
    generation_++;
  }
  changed_.notify_all();
}

void ChannelPool::CloseConn(platform::PacketConn& c) {
  if (config_.close) {
    config_.close(c);
  } else {
    c.Close();
  }
}

bool ChannelPool::Expired(const PooledConn& c, Clock::time_point now) const {
  // A limit of zero turns the check off, and a connection exactly at its limit still counts as
  // usable.
  if (config_.idle_timeout > Clock::duration::zero() && now - c.returned_ > config_.idle_timeout) return true;
  if (config_.lifetime > Clock::duration::zero() && now - c.created_ > config_.lifetime) return true;
  return false;
}

Result<ConnPtr> ChannelPool::Get(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (released_) return Fail(kErrPoolClosed);
    if (!idle_.empty()) {
      // Put adds at the back, so the connection returned longest ago goes out first.
      ConnPtr c = std::move(idle_.front());
      idle_.pop_front();
      // The lock is dropped because ping runs caller code and Close takes mu_ again.
      lock.unlock();
      bool usable = !Expired(*c, Now());
      if (usable && config_.ping) usable = static_cast<bool>(config_.ping(c->conn_));
      if (!usable) {
        (void)Close(std::move(c));
        lock.lock();
        continue;
      }
      c->uses_++;
      return c;
    }
    // Reserve a place below the limit before connecting, so that callers
    // racing here never open more than the limit between them.
    int32_t open = opening_.load();
    bool reserved = false;
    while (open < max_active_.load()) {
      // A failed exchange reloads open, so the limit is tested afresh. With a limit of 2 and one
      // open, two racing callers both try 1 to 2; the loser then sees 2 and leaves the loop.
      if (opening_.compare_exchange_weak(open, open + 1)) {
        reserved = true;
        break;
      }
    }
    if (reserved) {
      lock.unlock();
      auto made = config_.factory();
      if (!made) {
        // Gives the reserved place back before signalling, so a woken waiter finds it free.
        opening_.fetch_sub(1);
        SignalStatusChange();
        return Fail(made.error());
      }
      ConnPtr c(new PooledConn(std::move(*made), Now()));
      c->uses_ = 1;
      return c;
    }
    // Recorded under the same lock as the checks above, so a later change in generation means a
    // place may have opened since, even with idle_ still empty.
    const uint64_t seen = generation_;
    auto ready = [&] { return released_ || !idle_.empty() || generation_ != seen; };
    waiting_++;
    bool woken = true;
    if (deadline) {
      // The deadline is a point in time, so further rounds of the loop do not extend it. It bounds
      // only this wait, not the factory or ping.
      woken = changed_.wait_until(lock, *deadline, ready);
    } else {
      changed_.wait(lock, ready);
    }
    waiting_--;
    if (!woken) return Fail("timed out waiting for a connection");
  }
}

Status ChannelPool::Put(ConnPtr conn) {
  if (!conn) return Fail(kErrNilConn);
  conn->returned_ = Now();
  std::unique_lock lock(mu_);
  // Get counts the uses: with max_uses 3 a connection is kept after its first and second use and
  // closed after its third; 0 means no limit.
  const bool uses_left = config_.max_uses == 0 || conn->uses_ < config_.max_uses;
  if (!released_ && uses_left && idle_.size() < static_cast<size_t>(config_.max_idle)) {
    idle_.push_back(std::move(conn));
    lock.unlock();
    // One returned connection can serve one waiter, so waking one is enough.
    changed_.notify_one();
    return {};
  }
  lock.unlock();
  return Close(std::move(conn));
}

Status ChannelPool::Close(ConnPtr conn) {
  if (!conn) return Fail(kErrNilConn);
  // Lowered before the signal, since waiters woken by it read opening_ to see whether they may
  // connect.
  opening_.fetch_sub(1);
  SignalStatusChange();
  CloseConn(conn->conn_);
  return {};
}

void ChannelPool::Release() {
  std::deque<ConnPtr> idle;
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    // Only idle connections are closed here, outside the lock; those still lent out are closed
    // when Put finds released_ set.
    idle.swap(idle_);
    generation_++;
  }
  changed_.notify_all();
  for (auto& c : idle) {
    opening_.fetch_sub(1);
    CloseConn(c->conn_);
  }
}

int ChannelPool::Len() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

// Counts idle and lent connections as well as places reserved by a Get that is still connecting.
int ChannelPool::Opening() const { return opening_.load(); }

int ChannelPool::GetMaxCap() const { return max_active_.load(); }

void ChannelPool::SetMaxCap(int n) {
  n = std::max(n, 1);  // at 0 every Get would wait for good
  const int32_t before = max_active_.exchange(n);
  // Raising the limit wakes waiters, who may now connect. Lowering it closes nothing; Get just
  // opens no more until enough connections have been closed.
  if (n > before) SignalStatusChange();
}

int ChannelPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace qarn::metrics_sdk
