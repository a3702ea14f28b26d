#include "services/logs/logger.h"

#include <exception>
#include <random>
#include <utility>

#include "services/logs/agent_client.h"
#include "services/logs/agent_provider.h"
#include "services/logs/console_provider.h"
#include "services/logs/time_date.h"
#include "platform/background.h"
#include "platform/stdio.h"

namespace qarn::logs {
namespace {

void notice(std::string_view line) { platform::WriteStderr(line); }

std::string errorText(const Error& e) { return e.message; }

// guarded runs one provider call whose fault must not end the worker: a
// throw is reported once and the caller carries on with the next provider.
template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    notice(std::string("log SDK worker panic: ") + e.what() + "\n");
  } catch (...) {
    notice("log SDK worker panic: unknown fault\n");
  }
}

// pick returns a uniformly chosen index below n; the worker uses it to take
// any one of the ready queues.
size_t pick(size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return n <= 1 ? 0 : static_cast<size_t>(rng() % n);
}

struct Process {
  std::mutex mu;
  Deployment deployment;
  LineTexts texts;
  std::shared_ptr<Logger> default_logger;
};

Process& process() {
  static auto* p = new Process();  // immortal: the default logger's worker outlives main
  return *p;
}

}  // namespace

Logger::Logger(const Deployment& d, LineTexts texts) : in_container_platform_(d.in_container_platform), psm_(d.psm) {
  auto f = std::make_shared<LineFormat>();
  f->texts = std::move(texts);
  f->psm = d.psm.empty() ? "-" : d.psm;
  format_ = std::move(f);
}

std::shared_ptr<Logger> Logger::Create(const Deployment& d, LineTexts texts) {
  return std::shared_ptr<Logger>(new Logger(d, std::move(texts)));
}

void Logger::AddProvider(std::shared_ptr<LogProvider> p) {
  if (!p) return;
  if (auto kv = std::dynamic_pointer_cast<KVLogProvider>(p)) {
    kvproviders_.push_back(std::move(kv));
  } else if (auto plus = std::dynamic_pointer_cast<LogProviderPlus>(p)) {
    provider_pluses_.push_back(std::move(plus));
  } else {
    providers_.push_back(std::move(p));
  }
}

void Logger::SetPSM(std::string_view psm) {
  std::lock_guard lock(format_mu_);
  psm_ = psm;
  auto f = std::make_shared<LineFormat>(*format_);
  f->psm = psm.empty() ? "-" : std::string(psm);
  format_ = std::move(f);
}

std::string Logger::PSM() const {
  std::lock_guard lock(format_mu_);
  return psm_;
}

void Logger::SetZoneInfo(bool on) {
  std::lock_guard lock(format_mu_);
  auto f = std::make_shared<LineFormat>(*format_);
  f->include_zone = on;
  format_ = std::move(f);
}

std::shared_ptr<const LineFormat> Logger::format() const {
  std::lock_guard lock(format_mu_);
  return format_;
}

Status Logger::AddMaskEngineProcessor(const std::vector<std::string>&) {
  return Fail("value masking is not available");
}
Status Logger::AddMaskFinderProcessor(const std::vector<std::string>&) {
  return Fail("value masking is not available");
}

std::string Logger::encode2Text(const LogMsg& record) const { return logs::encode2Text(*format(), record); }

void Logger::StartLogger() {
  int32_t expected = 0;
  if (!is_running_.compare_exchange_strong(expected, 1)) return;
  if (providers_.empty() && kvproviders_.empty() && provider_pluses_.empty()) {
    notice("logger's providers is nil.\n");
    return;
  }
  initProviders();
  // The worker thread itself starts with the first record, flush or stop: a
  // logger that is never used (the usual case in a one-shot process) costs
  // no thread. Records queued before the start get it at once.
  std::lock_guard lock(mu_);
  ++workers_;
  worker_pending_ = true;
  if (!buf_.empty() || !kvbuf_.empty()) wakeWorker();
}

void Logger::wakeWorker() {
  if (worker_pending_) {
    worker_pending_ = false;
    startWorker();
  }
  cv_.NotifyAll();
}

void Logger::initProviders() {
  for (auto& p : providers_) {
    if (auto s = p->Init(); !s) notice("provider Init() error:" + errorText(s.error()) + "\n");
  }
  bool has_agent = false;
  for (auto& p : provider_pluses_) {
    if (auto s = p->Init(); !s) notice("providerPlus Init() error:" + errorText(s.error()) + "\n");
    has_agent = has_agent || p->SendsToLogAgent();
  }
  for (auto& p : kvproviders_) {
    if (auto s = p->Init(); !s) notice("kvProvider Init() error:" + errorText(s.error()) + "\n");
    has_agent = has_agent || p->SendsToLogAgent();
  }
  if (in_container_platform_ && !has_agent && !disable_agent_provider_.load()) {
    auto agent = std::make_shared<AgentProvider>(0, false, DefaultAgentSink());
    kvproviders_.push_back(agent);
    (void)agent->Init();
  }
}

void Logger::startWorker() {
  platform::StartBackgroundTask(
      "log worker", [self = shared_from_this()](std::stop_token token) { self->runWorker(token); },
      stop_source_);
}

void Logger::handle(const LogMsg& record) {
  const std::string text = encode2Text(record);
  for (auto& p : providers_) (void)p->WriteMsg(text, record.Level);
  for (auto& p : provider_pluses_) (void)p->Write(record);
}

void Logger::handle(const KVLogMsg& record) {
  for (auto& p : kvproviders_) (void)p->WriteMsgKVs(record.level, record.msg, record.headers, record.kvs);
}

void Logger::runWorker(std::stop_token token) {
  // One pass of the loop takes one ready event. A fault while handling a
  // record (an exception, such as a level without a name) ends this worker:
  // the notice is written and a fresh worker carries on with the next
  // record; the faulty record is lost.
  std::shared_ptr<FlushSignal> flushing;  // handed on when a fault cuts its drain short
  try {
    for (;;) {
      std::shared_ptr<const LogMsg> record;
      std::shared_ptr<const KVLogMsg> kvrecord;
      {
        std::unique_lock lock(mu_);
        (void)cv_.Wait(lock, token, [&] { return stop_ || !flush_.empty() || !kvbuf_.empty() || !buf_.empty(); });
        enum Event { kStop, kFlush, kKV, kBuf };
        Event ready[4];
        size_t n = 0;
        if (stop_ || token.stop_requested()) ready[n++] = kStop;
        if (!flush_.empty()) ready[n++] = kFlush;
        if (!kvbuf_.empty()) ready[n++] = kKV;
        if (!buf_.empty()) ready[n++] = kBuf;
        if (n == 0) continue;
        switch (ready[pick(n)]) {
          case kStop:
            stop_ = false;
            lock.unlock();
            exitNormally();
            return;
          case kFlush:
            flushing = std::move(flush_.front());
            flush_.pop_front();
            break;
          case kKV:
            kvrecord = std::move(kvbuf_.front());
            kvbuf_.pop_front();
            break;
          case kBuf:
            record = std::move(buf_.front());
            buf_.pop_front();
            break;
        }
      }
      if (flushing) {
        cleanBuf(false);
        std::lock_guard lock(mu_);
        flushing->done = true;
        flushing.reset();
        cv_.NotifyAll();
      } else if (kvrecord) {
        handle(*kvrecord);
      } else if (record) {
        handle(*record);
      }
    }
  } catch (const std::exception& e) {
    notice(std::string("log SDK worker panic: ") + e.what() + "\n");
  } catch (...) {
    notice("log SDK worker panic: unknown fault\n");
  }
  if (flushing) {
    // The fault cut this flush's drain short: the fresh worker finishes it,
    // so the caller of Flush still gets everything queued before it handled.
    std::lock_guard lock(mu_);
    flush_.push_front(std::move(flushing));
    cv_.NotifyAll();
  }
  startWorker();
}

void Logger::exitNormally() {
  is_running_.store(0);
  cleanBuf(true);
  // A provider that faults here is reported and the others are still
  // destroyed: the worker ends either way, so Stop returns.
  for (auto& p : providers_) guarded([&] { (void)p->Destroy(); });
  for (auto& p : kvproviders_) guarded([&] { (void)p->Destroy(); });
  for (auto& p : provider_pluses_) guarded([&] { (void)p->Destroy(); });
  std::lock_guard lock(mu_);
  // Nobody is left to serve a flush that came in meanwhile; what it waited
  // for has been drained above.
  for (auto& f : flush_) f->done = true;
  flush_.clear();
  --workers_;
  cv_.NotifyAll();
}

void Logger::cleanBuf(bool isolate) {
  for (;;) {
    std::shared_ptr<const LogMsg> record;
    std::shared_ptr<const KVLogMsg> kvrecord;
    {
      std::lock_guard lock(mu_);
      const bool kv = !kvbuf_.empty(), plain = !buf_.empty();
      if (!kv && !plain) break;
      if (kv && (!plain || pick(2) == 0)) {
        kvrecord = std::move(kvbuf_.front());
        kvbuf_.pop_front();
      } else {
        record = std::move(buf_.front());
        buf_.pop_front();
      }
    }
    if (!isolate) {
      kvrecord ? handle(*kvrecord) : handle(*record);
      continue;
    }
    // On the way out there is no fresh worker to hand over to: report the
    // faulty record and go on draining.
    guarded([&] { kvrecord ? handle(*kvrecord) : handle(*record); });
  }
  // A provider whose Flush faults is reported and skipped: handing the
  // flush to a fresh worker would only meet the same fault again.
  for (auto& p : providers_) guarded([&] { (void)p->Flush(); });
  for (auto& p : kvproviders_) guarded([&] { (void)p->Flush(); });
  for (auto& p : provider_pluses_) guarded([&] { (void)p->Flush(); });
}

bool Logger::Submit(std::shared_ptr<const LogMsg> record) {
  if (!record) return false;
  std::lock_guard lock(mu_);
  if (buf_.size() >= kLoggerQueueCapacity) return false;
  buf_.push_back(std::move(record));
  wakeWorker();
  return true;
}

bool Logger::SubmitKV(std::shared_ptr<const KVLogMsg> record) {
  if (!record) return false;
  std::lock_guard lock(mu_);
  if (kvbuf_.size() >= kLoggerQueueCapacity) return false;
  kvbuf_.push_back(std::move(record));
  wakeWorker();
  return true;
}

void Logger::Flush() {
  auto signal = std::make_shared<FlushSignal>();
  std::unique_lock lock(mu_);
  if (workers_ == 0) return;
  flush_.push_back(signal);
  wakeWorker();
  (void)cv_.Wait(lock, std::stop_token(), [&] { return signal->done || workers_ == 0; });
}

void Logger::Stop() {
  std::unique_lock lock(mu_);
  if (workers_ == 0) return;
  stop_ = true;
  wakeWorker();
  (void)cv_.Wait(lock, std::stop_token(), [&] { return workers_ == 0; });
}

std::shared_ptr<Logger> NewConsoleLogger(const Deployment& d) {
  auto l = Logger::Create(d, LineTexts::From(d));
  l->AddProvider(NewConsoleProvider());
  return l;
}

std::shared_ptr<Logger> NewConsoleLogger() {
  Deployment d;
  LineTexts texts;
  {
    std::lock_guard lock(process().mu);
    d = process().deployment;
    texts = process().texts;
  }
  auto l = Logger::Create(d, std::move(texts));
  l->AddProvider(NewConsoleProvider());
  return l;
}

void InitLogging(const Deployment& d) {
  // The agent client first: the default logger's agent provider (on the
  // container platform) takes the sink installed at that moment.
  (void)StartAgentClient();
  {
    std::lock_guard lock(process().mu);
    process().deployment = d;
    process().texts = LineTexts::From(d);
  }
  auto logger = NewConsoleLogger();
  logger->StartLogger();
  logger->SetCallDepth(3);
  {
    std::lock_guard lock(process().mu);
    process().default_logger = logger;
  }
  CaptureLocalZoneOffset();
}

std::shared_ptr<Logger> DefaultLogger() {
  std::lock_guard lock(process().mu);
  return process().default_logger;
}

}  // namespace qarn::logs
