// The log agent client: the AgentSink that delivers agent records to the
// local log agent. It keeps one AgentSender per task name, made by the first
// Send for that name, and counts its outcomes through its own metrics client.
// Creating the client opens nothing and starts no thread; only a sender does.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "services/logs/agent_provider.h"
#include "services/logs/agent_sender.h"
#include "services/metrics/client.h"

namespace qarn::logs {

// Where the local log agent listens (a sequenced-packet socket).
inline constexpr char kLogAgentSocketPath[] = "/opt/tmp/qxlogagent/unixpacket_v2.sock";
// The metrics prefix the client counts itself under.
inline constexpr char kLogAgentMetricsPrefix[] = "vantrel.infra.qxlogagent.gosdk";
// The environment switch for debug notices ("debug" exactly).
inline constexpr char kLogAgentModeVariable[] = "__sdk_mode";
inline constexpr char kChannelFull[] = "[logagent-gosdk] channel full";

// LogAgentSocketPath is the path clients made from now on use: the fixed
// path, unless SetLogAgentSocketPath replaced it (tests point it into a temp
// directory; no value restores the fixed path).
std::string LogAgentSocketPath();
void SetLogAgentSocketPath(std::optional<std::string> path);

struct AgentClientOptions {
  std::string socket_path = kLogAgentSocketPath;
  bool debug = false;
  metrics::MetricsClient* metrics = nullptr;  // null: outcomes are not counted
  // Every sender gets these values, with its own task name.
  SenderConfig sender{};
};

class AgentClient final : public AgentSink {
 public:
  explicit AgentClient(AgentClientOptions opts);

  // Send queues `msg` for `taskName` (its "_taskName" tag is set to it)
  // without waiting. When it cannot, the record is dropped, one "asyncWrite"
  // error is counted and "[logagent-gosdk] channel full" returned.
  Status Send(const std::string& taskName, Msg msg) override;
  // GracefullyExit stops every sender, each after flushing what it holds,
  // and forgets them; a later Send starts a fresh sender.
  void GracefullyExit() override;

  bool debug() const { return opts_.debug; }
  // Records this client dropped: refused by Send, or in a batch one of its
  // senders could not write (see DroppedAgentRecords).
  uint64_t DroppedRecords() const { return dropped_->load(std::memory_order_relaxed); }
  // The sender of `taskName`, or null (for tests).
  std::shared_ptr<AgentSender> SenderFor(const std::string& taskName) const;

 private:
  bool push(AgentSender& s, const std::string& taskName, Msg& msg);

  const AgentClientOptions opts_;
  // Shared with the senders, which may outlive the client.
  const std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<AgentSender>, std::less<>> senders_;
};

// StartAgentClient is the client's start-up, run once per process (later
// calls return the same client): it reads "__sdk_mode" (in debug mode it
// writes "[logagent-gosdk] use debug mode" to standard error), creates the
// counting metrics client for the default metrics address, and installs the
// client as the default agent sink unless a sink was installed already.
std::shared_ptr<AgentClient> StartAgentClient();

}  // namespace qarn::logs
