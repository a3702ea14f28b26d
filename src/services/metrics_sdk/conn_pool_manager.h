// Connection pools to the local metrics agent, one per socket configuration,
// shared by every writer of that configuration and counted by reference.
//
// A background task checks the pools at a fixed interval and raises the
// open-connection limit of a pool that keeps running dry (no idle connection
// at every check), up to the number of writers that share it or the
// configured maximum, whichever is larger.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "services/metrics_sdk/channel_pool.h"

namespace qarn::metrics_sdk {

// Where a writer sends: socket paths tried in order over one kind of socket.
class SocketConfig {
 public:
  SocketConfig(std::vector<std::string> addrs, std::string network);
  const std::vector<std::string>& Addrs() const { return addrs_; }
  const std::string& Network() const { return network_; }
  // The network, "_", and the addresses joined by "_".
  const std::string& Id() const { return id_; }

 private:
  std::vector<std::string> addrs_;
  std::string network_;
  std::string id_;
};

inline constexpr const char* kDefaultNetwork = "unixpacket";

// ConnectAgent dials the first reachable address of `config`: each address
// up to three times, moving on at once when its socket file is missing.
Result<platform::PacketConn> ConnectAgent(const SocketConfig& config);

struct ConnPoolSettings {
  int max_cap = -1;  // -1: as many as writers share the pool
  int max_idle = 1024;
  int initial_cap = 1;
  std::chrono::nanoseconds adjust_interval = std::chrono::seconds(5);
  int adjust_threshold = 10;  // negative: never adjust
  double adjust_step = 0.1;   // below 1: a fraction of the bound
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(10);
  NowFunc now;  // null: the steady clock
};

// The interface writers use, so that tests and other transports can stand in.
class ConnPoolManagerInterface {
 public:
  virtual ~ConnPoolManagerInterface() = default;
  virtual Result<std::shared_ptr<ChannelPool>> GetPool(const SocketConfig& config) = 0;
  virtual void ReleasePool(const SocketConfig& config) = 0;
  virtual bool IncreasePoolConns(const SocketConfig& config) = 0;
};

class ConnPoolManager : public ConnPoolManagerInterface,
                        public std::enable_shared_from_this<ConnPoolManager> {
 public:
  // New makes a manager and starts its adjusting task, which checks no more
  // once `stop` is triggered or the manager is gone. A fault inside a check
  // is reported and ends that task alone (`stop` is not touched, as other
  // tasks share it). A negative threshold starts
  // no task (with a debug notice), and neither does an interval of 0 or
  // less: the caller puts its reporting interval there instead.
  static std::shared_ptr<ConnPoolManager> New(ConnPoolSettings settings,
                                              std::stop_source stop = std::stop_source());
  // Without the adjusting task (AdjustOnce drives the checks by hand).
  static std::shared_ptr<ConnPoolManager> NewWithoutTask(ConnPoolSettings settings);

  // GetPool returns the configuration's pool with one more reference,
  // creating it (and its initial connections) on first use.
  Result<std::shared_ptr<ChannelPool>> GetPool(const SocketConfig& config) override;
  // ReleasePool drops one reference; the last one releases the pool.
  void ReleasePool(const SocketConfig& config) override;
  // IncreasePoolConns raises the pool's limit by one step, at most once per
  // adjust interval; true when it grew.
  bool IncreasePoolConns(const SocketConfig& config) override;

  // One check of every pool, as the adjusting task makes it.
  void AdjustOnce();

  const ConnPoolSettings& settings() const { return settings_; }

 private:
  explicit ConnPoolManager(ConnPoolSettings settings) : settings_(std::move(settings)) {}
  Clock::time_point Now() const;
  bool IncreaseLocked(const std::string& id);

  const ConnPoolSettings settings_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ChannelPool>> pools_;  // guarded by mu_
  std::map<std::string, int> refs_;                           // guarded by mu_
  std::map<std::string, Clock::time_point> last_change_;      // guarded by mu_
  std::map<std::string, int> dry_checks_;                     // guarded by mu_
};

}  // namespace qarn::metrics_sdk
