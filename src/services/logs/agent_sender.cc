#include "services/logs/agent_sender.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "services/logs/agent_tags.h"
#include "platform/background.h"
#include "platform/stdio.h"

namespace qarn::logs {
namespace {

std::atomic<uint64_t> g_dropped_records{0};

}  // namespace

uint64_t DroppedAgentRecords() { return g_dropped_records.load(std::memory_order_relaxed); }

void CountDroppedAgentRecords(std::atomic<uint64_t>* own, uint64_t n) {
  if (n == 0) return;
  if (own != nullptr) own->fetch_add(n, std::memory_order_relaxed);
  g_dropped_records.fetch_add(n, std::memory_order_relaxed);
}

bool TokenBucket::Allow(Clock::time_point now) {
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

AgentSender::AgentSender(SenderConfig cfg, SenderContext ctx)
    : cfg_(std::move(cfg)), ctx_(std::move(ctx)), metric_name_(cfg_.TaskName + ".send"), last_flush_(Clock::now()) {
  batch_.msgs.reserve(256);
}

std::shared_ptr<AgentSender> AgentSender::Start(SenderConfig cfg, SenderContext ctx) {
  cfg.WorkerNum = std::min<uint32_t>(cfg.WorkerNum, 1);
  std::shared_ptr<AgentSender> s(new AgentSender(std::move(cfg), std::move(ctx)));
  s->workers_left_ = s->cfg_.WorkerNum;
  for (uint32_t i = 0; i < s->cfg_.WorkerNum; i++) {
    // The detached worker keeps the sender alive; at process exit it is
    // abandoned with whatever it still holds.
    platform::StartBackgroundTask("log agent sender", [s](std::stop_token) { s->run(); });
  }
  return s;
}

bool AgentSender::TryPush(Msg& m) {
  // A full queue refuses without the lock, so producers flooding a busy
  // sender do not keep its worker from the queue.
  if (queued_.load(std::memory_order_relaxed) >= cfg_.ChannelSize) return false;
  bool wake;
  {
    std::lock_guard lock(mu_);
    // Checked under the queue's lock, so a record is never accepted after
    // the worker has taken its last look at the queue.
    if (stop_ || queue_.size() >= cfg_.ChannelSize) return false;
    queue_.push_back(std::move(m));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    wake = worker_waiting_;
  }
  if (wake) cv_.notify_all();
  return true;
}

void AgentSender::Stop() {
  int32_t expected = 1;
  if (!status_.compare_exchange_strong(expected, 0)) return;
  std::unique_lock lock(mu_);
  stop_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return workers_left_ == 0; });
  conn_.Close();
  // Only a sender without a worker leaves anything here.
  CountDroppedAgentRecords(ctx_.dropped.get(), queue_.size());
  queue_.clear();
}

void AgentSender::run() {
  (void)dial();  // the first attempt is free of the limiter and silent
  const auto period = std::chrono::milliseconds(std::max<uint32_t>(cfg_.BatchFlushLatencyMs, 1));
  auto next_tick = Clock::now() + period;
  std::vector<Msg> taken;
  taken.reserve(kTakeAtOnce);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!stop_ && queue_.empty()) {
      worker_waiting_ = true;
      cv_.wait_until(lock, next_tick, [&] { return stop_ || !queue_.empty(); });
      worker_waiting_ = false;
    }
    if (stop_) break;
    const auto now = Clock::now();
    if (now >= next_tick) {
      // Ticks missed while the worker was busy are dropped, not run back to back.
      while (next_tick <= now) next_tick += period;
      lock.unlock();
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_flush_).count();
      if (age > static_cast<int64_t>(cfg_.BatchFlushLatencyMs)) flush();
      lock.lock();
      continue;
    }
    // Take a few records per turn of the lock; the tick is looked at again
    // after each handful.
    while (!queue_.empty() && taken.size() < kTakeAtOnce) {
      taken.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    queued_.store(queue_.size(), std::memory_order_relaxed);
    lock.unlock();
    for (Msg& m : taken) appendMsg(std::move(m));
    taken.clear();
    lock.lock();
  }
  // Take what is queued now (nothing more can arrive: stop_ is set), send it
  // all, and report the end to Stop.
  std::deque<Msg> rest;
  rest.swap(queue_);
  queued_.store(0, std::memory_order_relaxed);
  lock.unlock();
  for (Msg& m : rest) appendMsg(std::move(m));
  flush();
  lock.lock();
  workers_left_--;
  cv_.notify_all();
}

void AgentSender::appendMsg(Msg m) {
  const size_t size = m.Size();
  if (m.msg.size() > cfg_.PacketSizeLimit) {
    // An oversized message goes out on its own, cut to the limit; its tags stay.
    flush();
    m.msg.resize(cfg_.PacketSizeLimit);
  }
  batch_.msgs.push_back(std::move(m));
  current_batch_size_ += size;
  if (current_batch_size_ >= cfg_.PacketSizeLimit) flush();
}

void AgentSender::reset() {
  current_batch_size_ = 0;
  batch_.msgs.clear();  // keeps the reserved room
  last_flush_ = Clock::now();
}

void AgentSender::flush() {
  if (batch_.msgs.empty()) {
    reset();
    return;
  }
  const size_t n = batch_.msgs.size();
  // Encoding into memory cannot fail, so there is no marshal-error outcome.
  packet_.clear();
  batch_.AppendTo(packet_);
  SendOutcome first = sendToSocket(packet_);
  if (!first.status) {
    debugNotice("first send to socket  failed :" + first.status.error().message);
    SendOutcome second = sendToSocket(packet_);
    if (!second.status) {
      count(n, *second.tags);
      CountDroppedAgentRecords(ctx_.dropped.get(), n);
      const std::string& text = second.status.error().message;
      if (second.tags == &ConnRateLimitTags()) {
        debugNotice(text);
      } else {
        // A failure other than the limiter is worth a line in any mode.
        platform::WriteStderr(text + "\n");
      }
      reset();
      return;
    }
  }
  count(n, SuccessTags());
  reset();
}

Status AgentSender::dial() {
  connect_attempts_.fetch_add(1, std::memory_order_relaxed);
  auto c = platform::PacketConn::Dial(platform::PacketTransport::kUnixSeqPacket, ctx_.socket_path);
  if (!c) return Fail(c.error());
  conn_ = std::move(*c);
  return {};
}

AgentSender::SendOutcome AgentSender::sendToSocket(ByteView packet) {
  if (!conn_.is_open()) {
    if (!conn_retry_limit_.Allow()) {
      return {Fail("[logagent-gosdk] build connection error=rate limit"), &ConnRateLimitTags()};
    }
    if (auto s = dial(); !s) {
      return {Fail("[logagent-gosdk] build connection error=" + s.error().message), &ConnErrorTags()};
    }
  }
  auto written = conn_.Write(packet, std::chrono::milliseconds(cfg_.SocketWriteTimeoutMs));
  if (!written || *written != packet.size()) {
    conn_.Close();
    const std::string why = written ? std::string("short write") : written.error().message;
    return {Fail("[logagent-gosdk] send  to socket failed, error=" + why), &ConnWriteErrorTags()};
  }
  return {};
}

void AgentSender::count(size_t n, const metrics::TagMap& tags) {
  if (ctx_.metrics) (void)ctx_.metrics->EmitCounter(metric_name_, static_cast<uint64_t>(n), {}, tags);
}

void AgentSender::debugNotice(const std::string& line) const {
  if (ctx_.debug) platform::WriteStderr(line + "\n");
}

}  // namespace qarn::logs
