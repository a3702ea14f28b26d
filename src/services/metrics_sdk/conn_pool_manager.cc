#include "services/metrics_sdk/conn_pool_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "services/metrics_sdk_log/logger.h"
#include "platform/background.h"

namespace qarn::metrics_sdk {

namespace log = metrics_sdk_log;

SocketConfig::SocketConfig(std::vector<std::string> addrs, std::string network)
    : addrs_(std::move(addrs)), network_(std::move(network)) {
  id_ = network_;
  id_ += '_';
  for (size_t i = 0; i < addrs_.size(); i++) {
    if (i > 0) id_ += '_';
    id_ += addrs_[i];
  }
}

namespace {

Result<platform::PacketTransport> TransportOf(const std::string& network) {
  if (network == "unixpacket") return platform::PacketTransport::kUnixSeqPacket;
  if (network == "unixgram") return platform::PacketTransport::kUnixDatagram;
  if (network == "udp") return platform::PacketTransport::kUdp;
  return Fail("unknown network " + network);
}

constexpr int kAttemptsPerAddress = 3;

}  // namespace

Result<platform::PacketConn> ConnectAgent(const SocketConfig& config) {
  Error last("no sock addr set");
  auto transport = TransportOf(config.Network());
  if (!transport) {
    last = transport.error();
  } else {
    for (const auto& addr : config.Addrs()) {
      for (int attempt = 0; attempt < kAttemptsPerAddress; attempt++) {
        // A failed dial leaves no half-open socket behind: PacketConn owns
        // the descriptor from the start and closes it on the error path.
        auto conn = platform::PacketConn::Dial(*transport, addr);
        if (conn) {
          log::Debug("using this socket: %s", addr.c_str());
          return conn;
        }
        last = conn.error();
        if (last.kind == ErrorKind::kNotFound) {
          log::Debug("didn't found the socket file %s", addr.c_str());
          break;
        }
      }
    }
  }
  return Fail("metrics sdk can not get agent socket path: " + last.message);
}

std::shared_ptr<ConnPoolManager> ConnPoolManager::NewWithoutTask(ConnPoolSettings settings) {
  return std::shared_ptr<ConnPoolManager>(new ConnPoolManager(std::move(settings)));
}

std::shared_ptr<ConnPoolManager> ConnPoolManager::New(ConnPoolSettings settings, std::stop_source stop) {
  auto m = NewWithoutTask(std::move(settings));
  const auto& s = m->settings_;
  if (s.adjust_threshold < 0) {
    log::Debug("adjust pool connections by interval disabled");
    return m;
  }
  if (s.adjust_interval <= std::chrono::nanoseconds::zero()) return m;
  // The task holds the manager weakly: a manager nobody uses any more ends
  // its task at the next tick instead of living on through it. It has a stop
  // source of its own, so that its end (or its fault) ends it alone; the
  // owner's `stop` ends it too.
  std::weak_ptr<ConnPoolManager> weak = m;
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(s.adjust_interval * 0.99);
  std::stop_source own;
  platform::StartPeriodicTask(
      "metrics pool adjuster", period,
      [weak, own, owner = stop.get_token()]() mutable {
        auto self = weak.lock();
        if (!self || owner.stop_requested()) {
          own.request_stop();
          return;
        }
        try {
          self->AdjustOnce();
        } catch (const std::exception& e) {
          log::Error("panic on monitorAndAdjustConns, err: %s", e.what());
          own.request_stop();
        } catch (...) {
          log::Error("panic on monitorAndAdjustConns, err: %s", "unknown exception");
          own.request_stop();
        }
      },
      own);
  return m;
}

Clock::time_point ConnPoolManager::Now() const { return settings_.now ? settings_.now() : Clock::now(); }

Result<std::shared_ptr<ChannelPool>> ConnPoolManager::GetPool(const SocketConfig& config) {
  std::unique_lock lock(mu_);
  if (auto it = pools_.find(config.Id()); it != pools_.end()) {
    refs_[config.Id()]++;
    return it->second;
  }
  ChannelPoolConfig pc;
  pc.initial_cap = std::max(settings_.initial_cap, 0);
  // The first open-connection limit is the initial size, but never below
  // one: a pool that opens nothing up front opens its first connection on
  // demand instead of making every write wait.
  pc.max_cap = std::max(settings_.initial_cap, 1);
  pc.max_idle = settings_.max_idle;
  pc.idle_timeout = std::chrono::duration_cast<Clock::duration>(settings_.idle_timeout);
  pc.factory = [config] { return ConnectAgent(config); };
  pc.close = [](platform::PacketConn& c) { c.Close(); };
  pc.now = settings_.now;
  auto pool = ChannelPool::New(std::move(pc));
  if (!pool) return Fail(pool.error());
  pools_[config.Id()] = *pool;
  refs_[config.Id()] = 1;
  return *pool;
}

void ConnPoolManager::ReleasePool(const SocketConfig& config) {
  std::shared_ptr<ChannelPool> released;
  {
    std::unique_lock lock(mu_);
    auto it = refs_.find(config.Id());
    if (it == refs_.end() || it->second <= 0) return;
    if (--it->second > 0) return;
    refs_.erase(it);
    last_change_.erase(config.Id());
    dry_checks_.erase(config.Id());
    if (auto p = pools_.find(config.Id()); p != pools_.end()) {
      released = std::move(p->second);
      pools_.erase(p);
    }
  }
  if (released) released->Release();
}

bool ConnPoolManager::IncreasePoolConns(const SocketConfig& config) {
  std::unique_lock lock(mu_);
  return IncreaseLocked(config.Id());
}

bool ConnPoolManager::IncreaseLocked(const std::string& id) {
  const auto now = Now();
  if (auto t = last_change_.find(id); t != last_change_.end() && now - t->second < settings_.adjust_interval) {
    return false;
  }
  auto it = pools_.find(id);
  if (it == pools_.end() || it->second->Opening() <= 0) return false;
  ChannelPool& pool = *it->second;
  const int refs = refs_.count(id) ? refs_[id] : 0;
  const int bound = std::max(refs, settings_.max_cap);
  const int current = pool.GetMaxCap();
  if (current >= bound) return false;
  // Below 1 the step is a share of the bound, else a count; at least one
  // connection either way (a step that is not a number counts as one).
  const double want = settings_.adjust_step < 1 ? settings_.adjust_step * bound : settings_.adjust_step;
  int step = 1;
  if (want >= bound) {
    step = bound;
  } else if (want >= 1) {
    step = static_cast<int>(want);
  }
  const int next = std::min(bound, current + step);
  log::Debug("adjust MaxCap of connection pool(%s) to: %d", id.c_str(), next);
  pool.SetMaxCap(next);
  last_change_[id] = now;
  return true;
}

void ConnPoolManager::AdjustOnce() {
  std::unique_lock lock(mu_);
  for (const auto& [id, pool] : pools_) {
    if (pool->Len() == 0) {
      dry_checks_[id]++;
    } else {
      dry_checks_[id] = 0;
    }
  }
  if (settings_.adjust_threshold <= 0) return;
  for (const auto& [id, count] : dry_checks_) {
    if (count >= settings_.adjust_threshold) IncreaseLocked(id);
  }
}

}  // namespace qarn::metrics_sdk
