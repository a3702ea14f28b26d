// Logger: an asynchronous logger. Callers hand finished records over through
// two bounded queues (plain and key-value, 1024 each); one background worker
// per started logger renders plain records once and gives each record to the
// providers of its kind. Between the two queues the worker takes whichever is
// ready (either first when both are); order holds within each queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "services/logs/deployment.h"
#include "services/logs/log_line.h"
#include "services/logs/log_msg.h"
#include "services/logs/provider.h"
#include "platform/stop_wait.h"

namespace qarn::logs {

inline constexpr size_t kLoggerQueueCapacity = 1024;

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // Create makes a logger without providers for the given deployment (PSM,
  // container-platform flag) and line texts. The worker is not started.
  static std::shared_ptr<Logger> Create(const Deployment& d, LineTexts texts);

  // AddProvider files a provider by what it can do: key-value providers,
  // else record-level providers, else plain providers. Call before
  // StartLogger.
  void AddProvider(std::shared_ptr<LogProvider> p);

  // StartLogger initialises the providers and starts the worker (its thread
  // comes with the first Submit, Flush or Stop); a second call does nothing. A logger without providers reports "logger's providers
  // is nil." and can never be started.
  void StartLogger();

  // Submit and SubmitKV hand a record to the worker without waiting; they
  // return false (and drop the record) when its queue is full.
  bool Submit(std::shared_ptr<const LogMsg> record);
  bool SubmitKV(std::shared_ptr<const KVLogMsg> record);

  // Flush waits until the worker has handled every record queued before the
  // call and flushed the providers. Returns at once when no worker runs.
  void Flush();
  // Stop ends the worker after it has drained the queues, flushed and
  // destroyed the providers, and waits for that. Returns at once when no
  // worker runs.
  void Stop();

  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetCallDepth(int depth) { call_depth_.store(depth, std::memory_order_relaxed); }
  void DisableCallDepth() { call_depth_.store(0, std::memory_order_relaxed); }
  int CallDepth() const { return call_depth_.load(std::memory_order_relaxed); }
  void SetPSM(std::string_view psm);
  std::string PSM() const;
  void UseFullPath(bool on) { use_full_path_.store(on, std::memory_order_relaxed); }
  void SetZoneInfo(bool on);
  void SetDisplayEnvInfo(bool on) { add_env_.store(on, std::memory_order_relaxed); }
  void SetDisableStdCtx(bool on) { disable_std_ctx_.store(on, std::memory_order_relaxed); }
  void DisableAgentProvider() { disable_agent_provider_.store(true, std::memory_order_relaxed); }
  void EnableDynamicLogLevel() { enable_dynamic_.store(true, std::memory_order_relaxed); }
  void EnableFastRuntimeCaller(bool on) { fast_runtime_caller_.store(on, std::memory_order_relaxed); }
  // Value masking is not part of this build; these report that for any name.
  Status AddMaskEngineProcessor(const std::vector<std::string>& names);
  Status AddMaskFinderProcessor(const std::vector<std::string>& names);

  bool IsRunning() const { return is_running_.load() != 0; }

  // The provider lists, for inspection (not while the worker runs).
  const std::vector<std::shared_ptr<LogProvider>>& providers() const { return providers_; }
  const std::vector<std::shared_ptr<KVLogProvider>>& kvproviders() const { return kvproviders_; }
  const std::vector<std::shared_ptr<LogProviderPlus>>& providerPluses() const { return provider_pluses_; }

  // encode2Text renders a record with this logger's PSM and zone setting.
  std::string encode2Text(const LogMsg& record) const;

  // The stop source of the worker threads: requesting it ends the worker
  // like Stop does, without waiting (tests use it to leave no thread behind).
  std::stop_source& stopSource() { return stop_source_; }

 private:
  Logger(const Deployment& d, LineTexts texts);

  struct FlushSignal {
    bool done = false;
  };

  void initProviders();
  void startWorker();
  // wakeWorker (under mu_) starts the worker thread on first use and wakes it.
  void wakeWorker();
  void runWorker(std::stop_token token);
  void exitNormally();
  // cleanBuf drains both queues without waiting and flushes the providers.
  // With `isolate`, a record that faults is reported and skipped instead of
  // propagating the fault.
  void cleanBuf(bool isolate);
  void handle(const LogMsg& record);
  void handle(const KVLogMsg& record);
  std::shared_ptr<const LineFormat> format() const;

  // Settings.
  std::atomic<int> call_depth_{2};
  std::atomic<int32_t> is_running_{0};
  std::atomic<int> level_{1};
  std::atomic<bool> enable_dynamic_{false};
  std::atomic<bool> use_full_path_{false};
  std::atomic<bool> add_env_{false};
  std::atomic<bool> disable_agent_provider_{false};
  std::atomic<bool> disable_std_ctx_{false};
  std::atomic<bool> fast_runtime_caller_{false};
  bool in_container_platform_ = false;

  mutable std::mutex format_mu_;
  std::shared_ptr<const LineFormat> format_;
  std::string psm_;

  std::vector<std::shared_ptr<LogProvider>> providers_;
  std::vector<std::shared_ptr<KVLogProvider>> kvproviders_;
  std::vector<std::shared_ptr<LogProviderPlus>> provider_pluses_;

  // The hand-over: both queues, flush requests, the stop request and the
  // count of running workers, under one lock.
  std::mutex mu_;
  platform::StopCondition cv_;
  std::deque<std::shared_ptr<const LogMsg>> buf_;
  std::deque<std::shared_ptr<const KVLogMsg>> kvbuf_;
  std::deque<std::shared_ptr<FlushSignal>> flush_;
  bool stop_ = false;
  int workers_ = 0;
  bool worker_pending_ = false;  // counted in workers_, its thread not started yet
  std::stop_source stop_source_;
};

// NewConsoleLogger returns a logger with one console provider for the
// deployment given at start-up (see InitLogging). Not started.
std::shared_ptr<Logger> NewConsoleLogger();
std::shared_ptr<Logger> NewConsoleLogger(const Deployment& d);

// InitLogging is the library's start-up: it starts the log agent client
// (StartAgentClient), prepares the line texts, creates
// and starts the process-wide default logger (call depth 3 after the start)
// and captures the local zone offset. Run it once, before serving, after the
// agent sink (if any) has been installed.
void InitLogging(const Deployment& d);
// DefaultLogger is the logger InitLogging made (null before).
std::shared_ptr<Logger> DefaultLogger();

}  // namespace qarn::logs
