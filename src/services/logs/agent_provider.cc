/*
 * Turns a key-value log record into a Msg with the fixed tags and passes it to an AgentSink, and
 * keeps the process-wide default sink. A provider made without a sink takes the default at
 * construction and holds on to it, so a sink installed later does not reach it. Init has to run
 * before WriteMsgKVs, or the "_process" tag is empty.
 */
#include "services/logs/agent_provider.h"

#include <mutex>

#include "platform/local_time.h"

namespace qarn::logs {
namespace {

// Fills the slot while nothing is installed, so DefaultAgentSink never returns null.
class DroppingSink final : public AgentSink {
 public:
  Status Send(const std::string&, Msg) override { return {}; }
  void GracefullyExit() override {}
};

struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<AgentSink> sink = std::make_shared<DroppingSink>();
  bool installed = false;
};

SinkSlot& slot() {
  static auto* s = new SinkSlot();  // immortal: worker threads outlive main
  return *s;
}

std::string header(const StringMap& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

AgentProvider::AgentProvider(int level, bool isRPCLog, std::shared_ptr<AgentSink> sink)
    : level_(level), is_rpc_log_(isRPCLog), sink_(sink ? std::move(sink) : DefaultAgentSink()) {}

Status AgentProvider::Init() {
  pid_ = std::to_string(platform::CurrentProcessId());
  return {};
}

Status AgentProvider::WriteMsgKVs(int level, std::string_view msg, const StringMap& headers, const StringMap& kvs) {
  if (level < level_) return {};
  Msg m;
  m.msg.assign(msg);
  m.tags = kvs;
  m.tags.insert_or_assign("_level", header(headers, "level"));
  m.tags.insert_or_assign("_ts", header(headers, "timestamp"));
  m.tags.insert_or_assign("_host", header(headers, "host"));
  m.tags.insert_or_assign("_language", "go");
  m.tags.insert_or_assign("_psm", header(headers, "psm"));
  m.tags.insert_or_assign("_cluster", header(headers, "cluster"));
  m.tags.insert_or_assign("_logid", header(headers, "logid"));
  m.tags.insert_or_assign("_deployStage", header(headers, "stage"));
  m.tags.insert_or_assign("_podName", header(headers, "pod_name"));
  m.tags.insert_or_assign("_process", pid_);
  m.tags.insert_or_assign("_version", "v1(7)");
  m.tags.insert_or_assign("_location", header(headers, "location"));
  m.tags.insert_or_assign("_spanID", header(headers, "span_id"));
  // The task name selects the queue in AgentClient: RPC records share "_rpc", others go by their
  // "psm" header. It is a separate string, so it stays valid when `m` is moved into Send.
  std::string task = is_rpc_log_ ? std::string("_rpc") : header(headers, "psm");
  m.tags.insert_or_assign("_taskName", task);
  (void)sink_->Send(task, std::move(m));
  return {};
}

Status AgentProvider::Destroy() {
  sink_->GracefullyExit();
  return {};
}

void SetDefaultAgentSink(std::shared_ptr<AgentSink> sink) {
  std::lock_guard lock(slot().mu);
  // Has to come before the next line, which moves `sink` away and would leave it null for this
  // test.
  slot().installed = sink != nullptr;
  slot().sink = sink ? std::move(sink) : std::make_shared<DroppingSink>();
}

bool InstallDefaultAgentSinkIfUnset(std::shared_ptr<AgentSink> sink) {
  std::lock_guard lock(slot().mu);
  // Test and installation happen under one lock, so of two concurrent callers only one can win.
  if (slot().installed || !sink) return false;
  slot().installed = true;
  slot().sink = std::move(sink);
  return true;
}

std::shared_ptr<AgentSink> DefaultAgentSink() {
  std::lock_guard lock(slot().mu);
  return slot().sink;
}

}  // namespace qarn::logs
