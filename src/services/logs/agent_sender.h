// AgentSender: the part of the log agent client that serves one task name.
// Producers put records on its bounded queue without waiting; one background
// worker collects them into batches of about PacketSizeLimit bytes and writes
// each batch as one packet to the agent's sequenced-packet socket. A batch
// that is not filled leaves once it is older than BatchFlushLatencyMs
// (checked on a tick of the same period).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "services/logs/agent_msg.h"
#include "services/metrics/client.h"
#include "platform/packet_socket.h"

namespace qarn::logs {

struct SenderConfig {
  uint32_t PacketSizeLimit = 30720;    // target packet size; also the cap on one message's bytes
  uint32_t BatchFlushLatencyMs = 200;  // tick period and flush age threshold
  uint32_t SocketWriteTimeoutMs = 300;  // write deadline per packet
  uint32_t ChannelSize = 4096;         // capacity of the queue
  std::string TaskName;
  // 1, or 0 for a sender whose queue nobody takes from. The worker owns the
  // batch and the connection without a lock, so there is never more than one.
  uint32_t WorkerNum = 1;
};

// What a sender shares with its client: where the agent listens, whether
// debug notices are written, where outcomes are counted (null: nowhere) and
// where the records it drops are added up (null: only process-wide).
struct SenderContext {
  std::string socket_path;
  bool debug = false;
  metrics::MetricsClient* metrics = nullptr;
  std::shared_ptr<std::atomic<uint64_t>> dropped;
};

// Records the log agent clients of the process dropped: refused by a full
// queue, or in a batch that could not be written (no agent, a connection
// that could not be made or a write that failed).
uint64_t DroppedAgentRecords();
// Adds `n` to that count and to `*own` (when given).
void CountDroppedAgentRecords(std::atomic<uint64_t>* own, uint64_t n);

// TokenBucket allows `rate` takes per second on average with bursts of
// `burst`; it starts full.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst), last_(Clock::now()) {}
  bool Allow(Clock::time_point now = Clock::now());

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

class AgentSender : public std::enable_shared_from_this<AgentSender> {
 public:
  // Start makes a running sender; its worker first tries to connect at once.
  static std::shared_ptr<AgentSender> Start(SenderConfig cfg, SenderContext ctx);

  // TryPush queues `m` without waiting. False (and `m` untouched) when the
  // sender is stopped or its queue is full.
  bool TryPush(Msg& m);

  // Stop ends the worker after it has taken what was queued at that moment
  // and flushed, waits for that, then closes the connection. Stopping twice
  // does nothing.
  void Stop();

  bool running() const { return status_.load() == 1; }
  // How many connections the sender has tried to open (for tests).
  uint64_t connect_attempts() const { return connect_attempts_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  // Records the worker moves out of the queue per turn of its lock.
  static constexpr size_t kTakeAtOnce = 32;

  AgentSender(SenderConfig cfg, SenderContext ctx);

  struct SendOutcome {
    Status status;
    const metrics::TagMap* tags = nullptr;  // the outcome's tag set on failure
  };

  void run();
  void appendMsg(Msg m);
  void flush();
  void reset();
  SendOutcome sendToSocket(ByteView packet);
  Status dial();
  void count(size_t n, const metrics::TagMap& tags);
  void debugNotice(const std::string& line) const;

  const SenderConfig cfg_;
  const SenderContext ctx_;
  const std::string metric_name_;  // TaskName + ".send"
  std::atomic<int32_t> status_{1};
  std::atomic<uint64_t> connect_attempts_{0};

  // The queue and the stop hand-over.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size() as last seen under the lock
  bool worker_waiting_ = false;
  bool stop_ = false;
  uint32_t workers_left_ = 0;

  // Worker-only state.
  TokenBucket conn_retry_limit_{1, 1};
  platform::PacketConn conn_;
  MsgBatch batch_;
  size_t current_batch_size_ = 0;
  Clock::time_point last_flush_;
  Bytes packet_;
};

}  // namespace qarn::logs
