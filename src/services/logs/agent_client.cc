/*
 * Routes log messages to one sender per task name and starts that sender on the first message for
 * the name. Send counts and reports a message its sender does not take. StartAgentClient builds
 * one shared client and reads the socket path at that moment, so SetLogAgentSocketPath has to run
 * earlier to affect it.
 */
#include "services/logs/agent_client.h"

#include <mutex>
#include <utility>

#include "services/logs/agent_tags.h"
#include "platform/environment.h"
#include "platform/stdio.h"

namespace qarn::logs {
namespace {

struct PathOverride {
  std::mutex mu;
  std::optional<std::string> path;
};

PathOverride& pathOverride() {
  static auto* p = new PathOverride();  // immortal, like every client
  return *p;
}

}  // namespace

std::string LogAgentSocketPath() {
  std::lock_guard lock(pathOverride().mu);
  return pathOverride().path.value_or(kLogAgentSocketPath);
}

void SetLogAgentSocketPath(std::optional<std::string> path) {
  std::lock_guard lock(pathOverride().mu);
  pathOverride().path = std::move(path);
}

AgentClient::AgentClient(AgentClientOptions opts) : opts_(std::move(opts)) {}

// Sets the task tag to the sender's own name, replacing a different one the message brought along.
// Callers hold mu_.
bool AgentClient::push(AgentSender& s, const std::string& taskName, Msg& msg) {
  auto it = msg.tags.find("_taskName");
  if (it == msg.tags.end()) {
    msg.tags.emplace("_taskName", taskName);
  } else if (it->second != taskName) {
    it->second = taskName;
  }
  return s.TryPush(msg);
}

Status AgentClient::Send(const std::string& taskName, Msg msg) {
  bool queued = false;
  bool found = false;
  {
    // The push happens under the shared lock, so GracefullyExit, which takes the lock exclusively,
    // cannot stop the sender in the middle of it.
    std::shared_lock lock(mu_);
    auto it = senders_.find(taskName);
    if (it != senders_.end()) {
      found = true;
      queued = push(*it->second, taskName, msg);
    }
  }
  if (!found) {
    // A shared lock cannot be upgraded, so it was released above and the map has to be looked at
    // again under the exclusive one.
    std::unique_lock lock(mu_);
    // Another caller may have made the sender meanwhile: use that one rather
    // than replace it (a replaced sender would run on unreachable).
    auto& slot = senders_[taskName];
    if (!slot) {
      SenderConfig cfg = opts_.sender;
      cfg.TaskName = taskName;
      slot = AgentSender::Start(std::move(cfg), SenderContext{opts_.socket_path, opts_.debug, opts_.metrics, dropped_});
    }
    queued = push(*slot, taskName, msg);
  }
  if (queued) return {};
  // Both locks are released by now, so reporting the drop does not hold up other callers.
  CountDroppedAgentRecords(dropped_.get(), 1);
  if (opts_.debug) platform::WriteStderr(std::string(kChannelFull) + "\n");
  if (opts_.metrics) (void)opts_.metrics->EmitCounter(taskName + ".send", 1, {}, AsyncWriteTags());
  return Fail(kChannelFull);
}

void AgentClient::GracefullyExit() {
  std::unique_lock lock(mu_);
  for (auto& [name, sender] : senders_) sender->Stop();
  // With the map empty, a later Send starts a fresh sender.
  senders_.clear();
}

std::shared_ptr<AgentSender> AgentClient::SenderFor(const std::string& taskName) const {
  std::shared_lock lock(mu_);
  auto it = senders_.find(taskName);
  return it == senders_.end() ? nullptr : it->second;
}

std::shared_ptr<AgentClient> StartAgentClient() {
  // The initialiser runs once even when several threads make the first call together; the sink
  // installation below runs on each call.
  static auto* client = [] {
    AgentClientOptions opts;
    opts.socket_path = LogAgentSocketPath();
    opts.debug = platform::GetEnv(kLogAgentModeVariable) == "debug";
    // Standard output carries the response frame: the notice goes to
    // standard error like every other one.
    if (opts.debug) platform::WriteStderr("[logagent-gosdk] use debug mode\n");
    opts.metrics = &metrics::MetricsClient::NewDefault(kLogAgentMetricsPrefix, true);
    return new std::shared_ptr<AgentClient>(std::make_shared<AgentClient>(std::move(opts)));  // immortal
  }();
  InstallDefaultAgentSinkIfUnset(*client);
  return *client;
}

}  // namespace qarn::logs
