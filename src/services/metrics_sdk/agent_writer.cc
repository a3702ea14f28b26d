/*
 * Sends packets to the agent over connections borrowed from a pool that the manager hands out by
 * socket configuration. NewAgentWriter checks the options and tries for the pool at once; Write
 * asks Pool again as long as none was obtained. Close marks the writer closed and gives the pool
 * reference back.
 */
#include "services/metrics_sdk/agent_writer.h"

#include <utility>

namespace qarn::metrics_sdk {

AgentWriterOption WithConnPoolManager(std::shared_ptr<ConnPoolManagerInterface> manager) {
  return [m = std::move(manager)](AgentWriterOptions& o) { o.manager = m; };
}
AgentWriterOption WithNetwork(std::string network) {
  return [n = std::move(network)](AgentWriterOptions& o) { o.network = n; };
}
AgentWriterOption WithAddrs(std::vector<std::string> addrs) {
  return [a = std::move(addrs)](AgentWriterOptions& o) { o.addrs = a; };
}

NewAgentWriterResult NewAgentWriter(const std::vector<AgentWriterOption>& options) {
  AgentWriterOptions o;
  for (const auto& opt : options) {
    // Options apply in order, so a later one overrides an earlier one for the same setting.
    if (opt) opt(o);
  }
  if (o.addrs.empty()) return {nullptr, Fail("no sock addr set")};
  if (o.network.empty()) return {nullptr, Fail("no network type set")};
  if (!o.manager) return {nullptr, Fail("no ConnPoolManager set")};
  std::unique_ptr<AgentWriter> w(new AgentWriter(o.manager, SocketConfig(o.addrs, o.network)));
  auto pool = w->Pool();
  if (!pool) return {std::move(w), Fail(pool.error())};
  return {std::move(w), {}};
}

AgentWriter::~AgentWriter() { Close(); }

Result<std::shared_ptr<ChannelPool>> AgentWriter::Pool() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("writer is closed");
  if (pool_) return pool_;
  if (!manager_) return Fail("pool manager not init");
  // Asked for under mu_, so racing writes take only one reference. A failure is not stored, which
  // lets the next call try again.
  auto got = manager_->GetPool(config_);
  if (!got) return Fail(got.error());
  pool_ = *got;
  return pool_;
}

Result<size_t> AgentWriter::Write(ByteView packet) {
  if (packet.empty()) return size_t{0};
  auto pool = Pool();
  if (!pool) return Fail(pool.error());
  // The waits add up: as much as 1 s for a connection, then 100 ms for the write itself.
  auto conn = (*pool)->Get(Clock::now() + kConnWaitLimit);
  if (!conn) return Fail(conn.error());
  auto n = (*conn)->conn().Write(packet, kWriteDeadline);
  if (!n) {
    (void)(*pool)->Close(std::move(*conn));
  } else {
    (void)(*pool)->Put(std::move(*conn));
  }
  return n;
}

void AgentWriter::Close() {
  std::shared_ptr<ChannelPool> held;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Taken out under the lock but released after it; an empty held means no reference was
    // obtained, so there is none to give back.
    held = std::move(pool_);
  }
  if (held && manager_) manager_->ReleasePool(config_);
}

void AgentWriter::Signal(int signal) {
  if (signal == kSignalIncreaseConns && manager_) manager_->IncreasePoolConns(config_);
}

}  // namespace qarn::metrics_sdk
