// A pool of connections to the local metrics agent.
//
// Idle connections wait in a bounded queue; the number of open connections
// (idle plus lent out) is held under a limit that the pool manager may raise
// while the pool is in use. A `Get` at the limit waits until a connection
// comes back, one is closed, the limit grows or the pool is released.
//
// All of a pool's members are safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "platform/packet_socket.h"

namespace qarn::metrics_sdk {

using Clock = std::chrono::steady_clock;
// Where pools and managers read the time; tests pass a clock they move by hand.
using NowFunc = std::function<Clock::time_point()>;

inline constexpr const char* kErrPoolClosed = "pool is closed";
inline constexpr const char* kErrMaxActiveConnReached = "MaxActiveConnReached";
inline constexpr const char* kErrNilConn = "connection is nil. rejecting";

class ChannelPool;

// One pooled connection: the socket, when it was made, when it was last
// returned, and how many times it has been handed out. Only a pool makes
// them, so everything put back into a pool came out of one.
class PooledConn {
 public:
  platform::PacketConn& conn() { return conn_; }
  uint32_t uses() const { return uses_; }

 private:
  friend class ChannelPool;
  explicit PooledConn(platform::PacketConn c, Clock::time_point now)
      : conn_(std::move(c)), created_(now), returned_(now) {}

  platform::PacketConn conn_;
  Clock::time_point created_;
  Clock::time_point returned_;
  uint32_t uses_ = 0;
};
using ConnPtr = std::unique_ptr<PooledConn>;

struct ChannelPoolConfig {
  int initial_cap = 0;  // connections opened at creation
  int max_cap = 0;      // first open-connection limit (at least 1)
  int max_idle = 0;     // capacity of the idle queue
  std::function<Result<platform::PacketConn>()> factory;
  std::function<void(platform::PacketConn&)> close;
  // Optional check of an idle connection before it is handed out.
  std::function<Status(platform::PacketConn&)> ping;
  Clock::duration idle_timeout{0};  // 0: idle connections never expire
  Clock::duration lifetime{0};      // 0: unlimited
  uint32_t max_uses = 0;            // 0: unlimited
  NowFunc now;                      // null: the steady clock
};

class ChannelPool {
 public:
  // Opens the initial connections; a failure releases what was opened.
  // Errors: "invalid capacity settings", "invalid factory func settings",
  // "invalid close func settings", "factory is not able to fill the pool: ...".
  static Result<std::shared_ptr<ChannelPool>> New(ChannelPoolConfig config);

  ~ChannelPool();
  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  // Get hands out an idle connection or opens a new one below the limit; at
  // the limit it waits (until `deadline`, when given: then it fails with
  // "timed out waiting for a connection"). A released pool gives
  // "pool is closed"; a failed connect gives the connect error.
  Result<ConnPtr> Get(std::optional<Clock::time_point> deadline = std::nullopt);
  // Put returns a connection to the idle queue, or closes it when the queue
  // is full, the use limit is reached or the pool was released.
  Status Put(ConnPtr conn);
  // Close closes a lent-out connection (after a write error) and wakes
  // waiting `Get` calls, which may open a replacement.
  Status Close(ConnPtr conn);
  // Release closes every idle connection; later `Get` calls fail and later
  // `Put` calls close what they are given.
  void Release();

  int Len() const;      // idle connections
  int Opening() const;  // open connections, idle or lent out
  int GetMaxCap() const;
  void SetMaxCap(int n);

  // Number of `Get` calls waiting at the limit right now (for tests and
  // diagnostics).
  int Waiting() const;

 private:
  explicit ChannelPool(ChannelPoolConfig config);
  Clock::time_point Now() const;
  // Changes the status generation so that every waiting Get looks again.
  void SignalStatusChange();
  void CloseConn(platform::PacketConn& c);
  bool Expired(const PooledConn& c, Clock::time_point now) const;

  ChannelPoolConfig config_;
  std::atomic<int32_t> max_active_;
  std::atomic<int32_t> opening_{0};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ConnPtr> idle_;  // guarded by mu_
  bool released_ = false;     // guarded by mu_
  uint64_t generation_ = 0;   // guarded by mu_; moves on every status change
  int waiting_ = 0;           // guarded by mu_
};

}  // namespace qarn::metrics_sdk
