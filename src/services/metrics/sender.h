// The sender turns batches of samples into datagrams for the metrics agent.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "services/metrics/entity.h"
#include "services/metrics/writer.h"

namespace qarn::metrics {

struct SenderConf {
  std::string addr;
  bool use_udp = false;
};

class SenderInterface {
 public:
  virtual ~SenderInterface() = default;
  // Send writes the batch; transport errors are dropped.
  virtual void Send(MetricEntities& batch) = 0;
  // SendCounter sums samples of the same identity, then sends.
  virtual void SendCounter(MetricEntities& batch) = 0;
  // Records whose datagram failed to be written (the agent was gone or
  // stalled past the write deadline).
  virtual uint64_t UnsentRecords() const { return 0; }
  // The samples those records carried: a merged counter record carries
  // every sample summed into it.
  virtual uint64_t UnsentSamples() const { return 0; }
};

// Records the senders of the process failed to write, and their samples.
uint64_t UnsentRecords();
uint64_t UnsentSamples();

// What a sender failed to write.
struct UnsentCounts {
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> samples{0};
};

// AgentSocketCandidates lists the agent socket paths probed in order:
// the sidecar paths when METRICSERVER2_SIDECAR is "1", else the host paths.
std::vector<std::string> AgentSocketCandidates();
// SetAgentSocketCandidates replaces that list (tests point it into a temp
// directory); no value restores the real paths.
void SetAgentSocketCandidates(std::optional<std::vector<std::string>> paths);

// GetSocketPath probes the candidates and returns the first one that
// accepts a connection, or "blackhole". A probe never waits.
std::string GetSocketPath();

// MergeCounters sums samples with the same prefix, name, tag set and type
// into the first of them, keeping first-seen order.
void MergeCounters(MetricEntities& batch);

// SendBunch writes as many leading samples as fit in one batch datagram and
// returns how many it consumed (a lone sample too large for any datagram is
// dropped with an error line and counts as consumed). When the write fails,
// the records it carried and their samples are added to `*unsent` (when
// given).
size_t SendBunch(Writer& w, std::span<const MetricEntity> samples, UnsentCounts* unsent = nullptr);

class Sender final : public SenderInterface {
 public:
  explicit Sender(SenderConf conf);
  void Send(MetricEntities& batch) override;
  void SendCounter(MetricEntities& batch) override;
  uint64_t UnsentRecords() const override { return unsent_.records.load(std::memory_order_relaxed); }
  uint64_t UnsentSamples() const override { return unsent_.samples.load(std::memory_order_relaxed); }

  // For tests: where the sender writes now (resolving it first).
  Writer* CurrentWriter();
  bool Batching();

 private:
  struct Target {
    Writer* w;
    bool batch;
  };
  Target Resolve();

  const SenderConf conf_;
  const bool agg_ = true;
  std::mutex mu_;  // guards the target, which changes only when leaving blackhole mode
  bool resolved_ = false;
  bool probe_ = false;  // the address is the agent's default: find its socket
  Target target_{nullptr, false};
  UnsentCounts unsent_;
};

std::unique_ptr<SenderInterface> NewSender(const SenderConf& conf);

}  // namespace qarn::metrics
