// The packet writer of the metrics SDK: every encoded message goes to the
// local metrics agent as one packet, over a connection borrowed from the
// pool its socket configuration shares with other writers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "services/metrics_sdk/conn_pool_manager.h"

namespace qarn::metrics_sdk {

// A write that cannot hand its packet to the socket within this long fails
// and costs the connection.
inline constexpr std::chrono::milliseconds kWriteDeadline{100};
// How long a write waits for a connection of a pool at its limit; every
// connection lent out comes back within about one write deadline.
inline constexpr std::chrono::seconds kConnWaitLimit{1};

// Signal asking the pool manager to widen the writer's pool.
inline constexpr int kSignalIncreaseConns = 0;

struct AgentWriterOptions {
  std::shared_ptr<ConnPoolManagerInterface> manager;
  std::string network = kDefaultNetwork;
  std::vector<std::string> addrs;
};
using AgentWriterOption = std::function<void(AgentWriterOptions&)>;

AgentWriterOption WithConnPoolManager(std::shared_ptr<ConnPoolManagerInterface> manager);
AgentWriterOption WithNetwork(std::string network);
AgentWriterOption WithAddrs(std::vector<std::string> addrs);

class AgentWriter;

// What NewAgentWriter gives: no writer when the options are incomplete ("no
// sock addr set", "no network type set", "no ConnPoolManager set"); a writer
// together with the pool's error when the agent could not be reached yet
// (the writer tries again on every write).
struct NewAgentWriterResult {
  std::unique_ptr<AgentWriter> writer;
  Status status;
};
NewAgentWriterResult NewAgentWriter(const std::vector<AgentWriterOption>& options);

class AgentWriter {
 public:
  ~AgentWriter();  // closes the writer
  AgentWriter(const AgentWriter&) = delete;
  AgentWriter& operator=(const AgentWriter&) = delete;

  // Write sends `packet` as one packet and returns its size. An empty packet
  // sends nothing. A failed write closes the connection it used.
  Result<size_t> Write(ByteView packet);
  // Close gives the pool reference back; later writes fail with
  // "writer is closed".
  void Close();
  // Signal 0 asks the manager to widen this writer's pool; others are ignored.
  void Signal(int signal);
  const std::string& Id() const { return config_.Id(); }

 private:
  friend NewAgentWriterResult NewAgentWriter(const std::vector<AgentWriterOption>&);
  AgentWriter(std::shared_ptr<ConnPoolManagerInterface> manager, SocketConfig config)
      : manager_(std::move(manager)), config_(std::move(config)) {}
  Result<std::shared_ptr<ChannelPool>> Pool();

  const std::shared_ptr<ConnPoolManagerInterface> manager_;
  const SocketConfig config_;
  std::mutex mu_;
  std::shared_ptr<ChannelPool> pool_;  // guarded by mu_; absent until obtained
  bool closed_ = false;                // guarded by mu_
};

}  // namespace qarn::metrics_sdk
