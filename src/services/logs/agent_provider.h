// AgentProvider: the key-value provider that forwards records to the local
// log agent. It builds the agent record (message bytes plus a fixed set of
// tags) and hands it to an AgentSink; the sink owns batching, the socket and
// its metrics, so a real connection (or a test double) plugs in there.
#pragma once

#include <memory>
#include <string>

#include "services/logs/agent_msg.h"
#include "services/logs/provider.h"

namespace qarn::logs {

// AgentSink is the log agent client as the provider sees it.
class AgentSink {
 public:
  virtual ~AgentSink() = default;
  // Send queues `msg` for `taskName` without waiting; an error means the
  // message was dropped.
  virtual Status Send(const std::string& taskName, Msg msg) = 0;
  // GracefullyExit stops every sender after it has flushed what it holds.
  virtual void GracefullyExit() = 0;
};

class AgentProvider final : public KVLogProvider {
 public:
  AgentProvider(int level, bool isRPCLog, std::shared_ptr<AgentSink> sink);

  // Init records the process id for the "_process" tag.
  Status Init() override;
  void SetLevel(int level) override { level_ = level; }
  // Plain records are not sent to the agent.
  Status WriteMsg(std::string_view, int) override { return {}; }
  // WriteMsgKVs sends one record below the provider's level nothing; the
  // fixed tags overwrite kvs entries of the same name, a missing header gives
  // an empty tag. Always returns no error (a dropped record is the sink's
  // business).
  Status WriteMsgKVs(int level, std::string_view msg, const StringMap& headers, const StringMap& kvs) override;
  Status Flush() override { return {}; }
  Status Destroy() override;
  bool SendsToLogAgent() const override { return true; }

  const std::string& pid() const { return pid_; }

 private:
  int level_;
  bool is_rpc_log_;
  std::string pid_;
  std::shared_ptr<AgentSink> sink_;
};

// The sink that loggers use when they add an agent provider on their own.
// Until one is installed, records for the agent are dropped; installing null
// goes back to that.
void SetDefaultAgentSink(std::shared_ptr<AgentSink> sink);
// InstallDefaultAgentSinkIfUnset installs `sink` unless one is installed
// already (a test double wins over the process's client); true if it did.
bool InstallDefaultAgentSinkIfUnset(std::shared_ptr<AgentSink> sink);
std::shared_ptr<AgentSink> DefaultAgentSink();

}  // namespace qarn::logs
