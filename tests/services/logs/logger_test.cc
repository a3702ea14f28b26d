/*
 * Drives Logger and its console and agent providers, with test providers that note their calls in
 * a Journal. Records enter through Submit or SubmitKV, a worker takes them off the queues and
 * passes them to the providers of the fitting kind, and Flush or Stop waits for that work, so a
 * test can read the journal straight afterwards. Recording holds what the three provider kinds
 * share, Throwing adds faults in Flush and Destroy, and RecordingSink keeps what the agent
 * provider sends.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/logs/agent_provider.h"
#include "services/logs/console_provider.h"
#include "services/logs/level.h"
#include "services/logs/logger.h"
#include "platform/local_time.h"

namespace qarn::logs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Calls made on a test provider, in order, shared between the worker that
// makes them and the test that reads them.
struct Journal {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Returns a copy and leaves the journal as it was, so later calls to take and count still see
  // the earlier entries, also across a restart of the logger.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return calls;
  }
  int count(const std::string& c) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), c));
  }
};

// Base is one of the three provider interfaces, so a single body serves them all. A non-empty
// init_error makes Init fail, but only after the call has been noted, so failed starts are counted
// too.
template <typename Base>
class Recording : public Base {
 public:
  explicit Recording(std::shared_ptr<Journal> j, std::string init_error = "") : j_(std::move(j)), init_error_(std::move(init_error)) {}
  Status Destroy() override { j_->add("destroy"); return {}; }
  Status Flush() override { j_->add("flush"); return {}; }
  Status Init() override {
    j_->add("init");
    if (!init_error_.empty()) return Fail(init_error_);
    return {};
  }
  void SetLevel(int) override {}
  Status WriteMsg(std::string_view text, int level) override {
    // Thrown before the journal is written, so a faulty record leaves no "text" entry. The tests
    // that count handled records rely on this order.
    if (text.find("throw") != std::string_view::npos) throw std::runtime_error("provider gave up");
    j_->add("text " + std::to_string(level) + " " + std::string(text));
    return {};
  }

 protected:
  std::shared_ptr<Journal> j_;
  std::string init_error_;
};

class PlainProvider : public Recording<LogProvider> {
  using Recording::Recording;
};

class KVProvider : public Recording<KVLogProvider> {
 public:
  using Recording::Recording;
  Status WriteMsgKVs(int level, std::string_view msg, const StringMap&, const StringMap& kvs) override {
    j_->add("kv " + std::to_string(level) + " " + std::string(msg) + " n=" + std::to_string(kvs.size()));
    return {};
  }
};

class PlusProvider : public Recording<LogProviderPlus> {
 public:
  // With agent set, the provider claims to send to the log agent already, which keeps StartLogger
  // from adding an agent provider of its own.
  explicit PlusProvider(std::shared_ptr<Journal> j, bool agent = false) : Recording(std::move(j)), agent_(agent) {}
  int Level() const override { return 0; }
  Status Write(const LogMsg& r) override {
    j_->add("record " + r.Msg);
    return {};
  }
  bool SendsToLogAgent() const override { return agent_; }

 private:
  bool agent_;
};

class RecordingSink : public AgentSink {
 public:
  Status Send(const std::string& task, Msg msg) override {
    std::lock_guard lock(mu);
    sent.emplace_back(task, std::move(msg));
    return {};
  }
  void GracefullyExit() override {
    std::lock_guard lock(mu);
    ++exits;
  }
  // Guards sent and exits against the logger's worker. The tests read both without it, so they
  // must do so after Stop, or when they called the provider from their own thread.
  std::mutex mu;
  std::vector<std::pair<std::string, Msg>> sent;
  int exits = 0;
};

std::shared_ptr<LogMsg> plain(std::string msg, int level = 2) {
  auto m = std::make_shared<LogMsg>();
  m->Msg = std::move(msg);
  m->Level = level;
  m->Location = "t.cc:1";
  return m;
}

std::shared_ptr<KVLogMsg> kv(std::string msg, int level = 2) {
  auto m = std::make_shared<KVLogMsg>();
  m->msg = std::move(msg);
  m->level = level;
  m->kvs = {{"a", "1"}};
  return m;
}

// With empty LineTexts, the part of the line after the location reads "- svc - - - 0": no host,
// the service, no log id, cluster or stage, and span id 0. Several tests search for that text.
std::shared_ptr<Logger> bare(bool container = false) {
  return Logger::Create(Deployment{.psm = "svc", .in_container_platform = container}, LineTexts{});
}

std::vector<std::string> only(const std::vector<std::string>& calls, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

TEST(Logger, ProvidersAreFiledByWhatTheyCanDo) {
  auto j = std::make_shared<Journal>();
  auto l = bare();
  l->AddProvider(std::make_shared<PlainProvider>(j));
  l->AddProvider(std::make_shared<KVProvider>(j));
  l->AddProvider(std::make_shared<PlusProvider>(j));
  // One provider of each kind went in, so a size of 1 everywhere shows that none was filed twice
  // or under another kind.
  EXPECT_EQ(l->providers().size(), 1u);
  EXPECT_EQ(l->kvproviders().size(), 1u);
  EXPECT_EQ(l->providerPluses().size(), 1u);

  auto console = NewConsoleLogger(Deployment{});
  ASSERT_EQ(console->providers().size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<ConsoleProvider>(console->providers()[0]), nullptr);
  EXPECT_TRUE(console->kvproviders().empty());
  EXPECT_EQ(console->GetLevel(), LevelDebug);
  EXPECT_EQ(console->CallDepth(), 2);
  EXPECT_FALSE(console->IsRunning());
}

TEST(Logger, AgentProviderIsAddedOnlyOnTheContainerPlatform) {
  struct Case {
    const char* name;
    bool container;
    bool disable;
    int existing;  // 0 none, 1 agent among record-level providers, 2 among key-value ones
    size_t want_kv;
    size_t want_agents;
  };
  // An agent provider is added when the deployment is on the container platform, it was not
  // disabled, and no provider of either kind already sends to the agent. In the last case the one
  // found is therefore the one the test put in.
  const Case cases[] = {
      {"outside", false, false, 0, 0, 0},
      {"inside", true, false, 0, 1, 1},
      {"inside, disabled", true, true, 0, 0, 0},
      {"inside, record-level agent present", true, false, 1, 0, 0},
      {"inside, key-value agent present", true, false, 2, 1, 1},
  };
  for (const auto& c : cases) {
    auto j = std::make_shared<Journal>();
    auto l = bare(c.container);
    // A logger without providers refuses to start, so each case needs this one to get as far as
    // the agent decision.
    l->AddProvider(std::make_shared<PlainProvider>(j));
    if (c.existing == 1) l->AddProvider(std::make_shared<PlusProvider>(j, true));
    if (c.existing == 2) l->AddProvider(std::make_shared<AgentProvider>(0, false, std::make_shared<RecordingSink>()));
    if (c.disable) l->DisableAgentProvider();
    l->StartLogger();
    l->Stop();
    // Stop leaves the provider lists filled, so they can still be counted here.
    EXPECT_EQ(l->kvproviders().size(), c.want_kv) << c.name;
    size_t agents = 0;
    for (auto& p : l->kvproviders()) {
      if (auto a = std::dynamic_pointer_cast<AgentProvider>(p)) {
        ++agents;
        EXPECT_EQ(a->pid(), std::to_string(platform::CurrentProcessId())) << c.name;  // Init ran
      }
    }
    EXPECT_EQ(agents, c.want_agents) << c.name;
  }
}

TEST(Logger, EachRecordKindReachesItsOwnProvidersInOrder) {
  auto j = std::make_shared<Journal>();
  auto l = bare();
  l->AddProvider(std::make_shared<PlainProvider>(j));
  l->AddProvider(std::make_shared<KVProvider>(j));
  l->AddProvider(std::make_shared<PlusProvider>(j));
  l->StartLogger();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(l->Submit(plain("p" + std::to_string(i))));
    ASSERT_TRUE(l->SubmitKV(kv("k" + std::to_string(i), 4)));
  }
  l->Flush();
  // Plain and key-value records are queued separately. Order is therefore checked within each
  // kind, after filtering by prefix, and nothing is assumed about how the kinds interleave.
  auto calls = j->take();
  auto texts = only(calls, "text ");
  auto kvs = only(calls, "kv ");
  auto records = only(calls, "record ");
  ASSERT_EQ(texts.size(), 50u);
  ASSERT_EQ(kvs.size(), 50u);
  ASSERT_EQ(records.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    // The plain provider gets the rendered line, the record-level one the record.
    EXPECT_THAT(texts[i], HasSubstr(" t.cc:1 - svc - - - 0 p" + std::to_string(i) + "\n"));
    EXPECT_EQ(texts[i].rfind("text 2 Info ", 0), 0u);
    EXPECT_EQ(kvs[i], "kv 4 k" + std::to_string(i) + " n=1");
    EXPECT_EQ(records[i], "record p" + std::to_string(i));
  }
  EXPECT_GE(j->count("flush"), 3);  // Flush drained, then flushed every provider
  l->Stop();
}

TEST(Logger, StartsOnceAndStopsAfterDrainingAndDestroying) {
  auto j = std::make_shared<Journal>();
  auto l = bare();
  l->AddProvider(std::make_shared<PlainProvider>(j));
  l->Flush();  // no worker yet: returns at once
  l->Stop();
  l->StartLogger();
  l->StartLogger();
  EXPECT_TRUE(l->IsRunning());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(l->Submit(plain("m")));
  l->Stop();
  EXPECT_FALSE(l->IsRunning());
  // Stop returns after the worker has drained its queue and destroyed the providers, so this copy
  // is complete and "destroy" must be its last entry.
  auto calls = j->take();
  EXPECT_EQ(j->count("init"), 1);
  EXPECT_EQ(only(calls, "text ").size(), 200u);
  EXPECT_EQ(calls.back(), "destroy");
  EXPECT_EQ(j->count("destroy"), 1);
  l->Stop();  // a second stop is harmless
  l->Flush();

  // A stopped logger can be started again.
  l->StartLogger();
  ASSERT_TRUE(l->Submit(plain("again")));
  l->Stop();
  // The total over both runs: a restart calls Init again on the same provider.
  EXPECT_EQ(j->count("init"), 2);
  EXPECT_THAT(only(j->take(), "text ").back(), HasSubstr(" again\n"));
}

TEST(Logger, NoticesOnStandardError) {
  auto j = std::make_shared<Journal>();
  auto l = bare();
  testing::internal::CaptureStderr();
  l->StartLogger();
  l->AddProvider(std::make_shared<PlainProvider>(j));
  l->StartLogger();  // never started: the first attempt kept it marked running
  // The exact match also shows that the second StartLogger printed nothing, although a provider
  // had been added by then.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "logger's providers is nil.\n");
  EXPECT_TRUE(l->IsRunning());
  EXPECT_EQ(j->count("init"), 0);

  auto failing = bare();
  failing->AddProvider(std::make_shared<PlainProvider>(j, "p broke"));
  failing->AddProvider(std::make_shared<PlusProvider>(j));
  failing->AddProvider(std::make_shared<KVProvider>(j, "kv broke"));
  testing::internal::CaptureStderr();
  failing->StartLogger();
  failing->Stop();
  // A failed Init is reported and the start continues. The record-level provider between the two
  // succeeds and adds no text, and below all three are destroyed, including those whose Init
  // failed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "provider Init() error:p broke\nkvProvider Init() error:kv broke\n");
  EXPECT_EQ(j->count("destroy"), 3);  // the start went on
}

TEST(Logger, AFaultyRecordIsReportedAndTheNextOneStillHandled) {
  auto j = std::make_shared<Journal>();
  auto l = bare();
  l->AddProvider(std::make_shared<PlainProvider>(j));
  l->AddProvider(std::make_shared<KVProvider>(j));
  l->StartLogger();
  testing::internal::CaptureStderr();
  // The two faults arise in different places: level 7 fails while the line is rendered, before a
  // provider is called, whereas the third record fails inside the provider's WriteMsg.
  ASSERT_TRUE(l->Submit(plain("bad level", 7)));
  ASSERT_TRUE(l->Submit(plain("after")));
  ASSERT_TRUE(l->Submit(plain("throw from provider")));
  ASSERT_TRUE(l->Submit(plain("last")));
  ASSERT_TRUE(l->SubmitKV(kv("kv still served")));
  // Waits until the records are handled; without it the captured text could be read before the
  // worker has written its notices.
  l->Flush();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("log SDK worker panic: level 7 has no name\n"));
  EXPECT_THAT(err, HasSubstr("log SDK worker panic: provider gave up\n"));
  auto texts = only(j->take(), "text ");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], HasSubstr(" after\n"));
  EXPECT_THAT(texts[1], HasSubstr(" last\n"));
  EXPECT_EQ(j->count("kv 2 kv still served n=1"), 1);
  EXPECT_TRUE(l->IsRunning());
  l->Stop();
  EXPECT_FALSE(l->IsRunning());
}

TEST(Logger, AFaultDuringFlushOrStopDoesNotHangTheCaller) {
  auto j = std::make_shared<Journal>();
  auto l = bare();
  l->AddProvider(std::make_shared<PlainProvider>(j));
  testing::internal::CaptureStderr();
  // Queued before the start, so the flush's drain may meet the faulty record.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l->Submit(plain(i == 10 ? "throw" : "ok")));
  l->StartLogger();
  l->Flush();
  // The worker is running now, so this time the drain done by Stop may meet the faulty record.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l->Submit(plain(i == 10 ? "throw" : "ok")));
  l->Stop();
  std::string err = testing::internal::GetCapturedStderr();
  // Two rounds of 20 records with one faulty record each leave 38. A worker that dropped the rest
  // of its queue after a fault would fall short of that.
  EXPECT_EQ(only(j->take(), "text ").size(), 38u);
  EXPECT_THAT(err, HasSubstr("log SDK worker panic: provider gave up\n"));
  EXPECT_FALSE(l->IsRunning());
}

// A provider whose Flush or Destroy throws, of each kind.
template <typename Base>
class Throwing : public Base {
 public:
  Throwing(std::shared_ptr<Journal> j, bool in_flush, bool in_destroy)
      : Base(std::move(j)), in_flush_(in_flush), in_destroy_(in_destroy) {}
  Status Flush() override {
    // Noted before the throw, so faulting calls are counted as well. The this-> is required
    // because j_ belongs to a base class that depends on the template parameter.
    this->j_->add("flush");
    if (in_flush_) throw std::runtime_error("flush broke");
    return {};
  }
  Status Destroy() override {
    this->j_->add("destroy");
    if (in_destroy_) throw std::runtime_error("destroy broke");
    return {};
  }

 private:
  bool in_flush_, in_destroy_;
};

// Runs `f` on its own thread and reports whether it returned within 10 s (a
// caller that hangs is left behind rather than hanging the test program).
bool returnsPromptly(std::function<void()> f) {
  // The promise is shared because the detached thread may outlive this call: after a timeout the
  // function returns false while f is still running. For the same reason callers capture the
  // logger by value, which keeps it alive for a thread left behind.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(Logger, AProviderFaultingInFlushOrDestroyIsReportedOnceAndStopReturns) {
  struct Case {
    const char* what;
    bool kv;  // the faulty provider is a key-value one
    bool in_flush, in_destroy;
    int notices;  // at Stop: one drain's Flush, one Destroy
  };
  const Case cases[] = {
      {"plain provider, Destroy", false, false, true, 1},
      {"plain provider, Flush", false, true, false, 1},
      {"key-value provider, Destroy", true, false, true, 1},
      {"key-value provider, Flush and Destroy", true, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto j = std::make_shared<Journal>();
    // A journal of its own keeps the sound provider's calls apart from the faulty one's, so each
    // "destroy" count below belongs to one provider.
    auto healthy = std::make_shared<Journal>();
    auto l = bare();
    if (c.kv) {
      l->AddProvider(std::make_shared<Throwing<KVProvider>>(j, c.in_flush, c.in_destroy));
    } else {
      l->AddProvider(std::make_shared<Throwing<PlainProvider>>(j, c.in_flush, c.in_destroy));
    }
    l->AddProvider(std::make_shared<PlusProvider>(healthy));
    l->StartLogger();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(l->Submit(plain("before stop")));
    ASSERT_TRUE(returnsPromptly([l] { l->Stop(); }));
    const std::string err = testing::internal::GetCapturedStderr();
    size_t notices = 0;
    // Moving one character past each match lets the next search find the following notice instead
    // of the same one again.
    for (size_t at = 0; (at = err.find("log SDK worker panic: ", at)) != std::string::npos; ++at) ++notices;
    EXPECT_EQ(notices, size_t(c.notices)) << err;
    if (c.in_flush) {
      EXPECT_THAT(err, HasSubstr("log SDK worker panic: flush broke\n"));
    }
    if (c.in_destroy) {
      EXPECT_THAT(err, HasSubstr("log SDK worker panic: destroy broke\n"));
    }
    EXPECT_FALSE(l->IsRunning());
    // The record was handled and the other provider still flushed and destroyed.
    EXPECT_EQ(healthy->count("record before stop"), 1);
    EXPECT_EQ(healthy->count("destroy"), 1);
    // One call although it may have thrown: a failed Destroy is not tried again.
    EXPECT_EQ(j->count("destroy"), 1);
  }
}

TEST(Logger, AProviderFaultingInFlushDoesNotLoopTheWorker) {
  auto j = std::make_shared<Journal>();
  auto l = bare();
  l->AddProvider(std::make_shared<Throwing<PlainProvider>>(j, true, false));
  l->StartLogger();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(l->Submit(plain("m")));
  ASSERT_TRUE(returnsPromptly([l] { l->Flush(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a looping worker would go on flushing
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "log SDK worker panic: flush broke\n");
  // A count of 1 shows that the failed flush was not repeated during the pause. The record
  // submitted next proves that the worker outlived the fault.
  EXPECT_EQ(j->count("flush"), 1);
  ASSERT_TRUE(l->Submit(plain("still served")));
  ASSERT_TRUE(returnsPromptly([l] { l->Stop(); }));
  EXPECT_THAT(only(j->take(), "text ").back(), HasSubstr(" still served\n"));
}

// Records queued before the start (or racing it) are handled as soon as the
// worker runs, with no flush or further record to wake it.
TEST(Logger, RecordsQueuedBeforeTheStartAreHandledWithoutAFlush) {
  auto j = std::make_shared<Journal>();
  auto l = bare();
  l->AddProvider(std::make_shared<PlainProvider>(j));
  l->AddProvider(std::make_shared<KVProvider>(j));
  ASSERT_TRUE(l->Submit(plain("early")));
  ASSERT_TRUE(l->SubmitKV(kv("early kv")));
  l->StartLogger();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls because a Flush would itself make the worker drain its queues and so hide a start that
  // overlooks waiting records. The loop ends when both kinds have arrived or after 5 s, and the
  // checks below then show what is missing.
  while (std::chrono::steady_clock::now() < deadline &&
         (only(j->take(), "text ").empty() || j->count("kv 2 early kv n=1") == 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto texts = only(j->take(), "text ");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr(" early\n"));
  EXPECT_EQ(j->count("kv 2 early kv n=1"), 1);
  l->Stop();
}

TEST(Logger, QueuesAreBounded) {
  auto l = bare();  // never started: nothing takes records off
  // Fills both queues to the limit. Each has the full capacity to itself, and a full one makes
  // Submit or SubmitKV return false at once instead of waiting for room.
  for (size_t i = 0; i < kLoggerQueueCapacity; ++i) {
    ASSERT_TRUE(l->Submit(plain("m")));
    ASSERT_TRUE(l->SubmitKV(kv("m")));
  }
  EXPECT_FALSE(l->Submit(plain("one too many")));
  EXPECT_FALSE(l->SubmitKV(kv("one too many")));
}

TEST(Logger, SettersGovernTheLine) {
  auto j = std::make_shared<Journal>();
  auto l = bare();
  l->AddProvider(std::make_shared<PlainProvider>(j));
  l->SetPSM("");
  LogMsg m = *plain("x");
  // An empty service name is shown as "-", like the other missing parts, so the number of columns
  // stays the same.
  EXPECT_THAT(l->encode2Text(m), HasSubstr(" t.cc:1 - - - - - 0 x\n"));
  l->SetPSM("other.svc");
  EXPECT_EQ(l->PSM(), "other.svc");
  EXPECT_THAT(l->encode2Text(m), HasSubstr(" t.cc:1 - other.svc - "));
  l->SetZoneInfo(true);
  EXPECT_EQ(l->encode2Text(m).substr(0, 34).size(), 34u);
  EXPECT_EQ(l->encode2Text(m)[33], ' ');  // "Info " + 28 bytes of time
  l->SetLevel(4);
  EXPECT_EQ(l->GetLevel(), 4);
  l->SetCallDepth(5);
  EXPECT_EQ(l->CallDepth(), 5);
  l->DisableCallDepth();
  EXPECT_EQ(l->CallDepth(), 0);
  EXPECT_FALSE(l->AddMaskEngineProcessor({"phone"}));
}

TEST(ConsoleProvider, LevelAndColour) {
  struct Case {
    int threshold;
    bool color;
    int level;
    std::string want;
  };
  // A level equal to the threshold is written; a lower one is dropped, and WriteMsg still reports
  // success. With colour on, the reset code follows the line's own newline, and levels 0 and 1
  // share a colour.
  const Case cases[] = {
      {4, false, 3, ""},
      {4, false, 4, "line\n"},
      {0, false, 5, "line\n"},
      {0, true, 5, "\x1b[1;31mline\n\x1b[0m"},
      {0, true, 0, "\x1b[1;34mline\n\x1b[0m"},
      {0, true, 1, "\x1b[1;34mline\n\x1b[0m"},
      {0, true, 6, "\x1b[1;35mline\n\x1b[0m"},
  };
  for (const auto& c : cases) {
    std::string out;
    ConsoleProvider p([&](std::string_view t) { out += t; });
    p.SetLevel(c.threshold);
    p.SetColor(c.color);
    EXPECT_TRUE(p.WriteMsg("line\n", c.level));
    EXPECT_EQ(out, c.want) << c.threshold << " " << c.color << " " << c.level;
  }
  ConsoleProvider p([](std::string_view) {});
  p.SetColor(true);
  // Colour is on here, and level 7 has no entry among the colours, which raises the exception.
  EXPECT_THROW((void)p.WriteMsg("x", 7), std::out_of_range);
}

TEST(ConsoleProvider, WritesToStandardOutputAsIs) {
  auto p = NewConsoleProvider();
  EXPECT_EQ(p->level(), 0);
  EXPECT_FALSE(p->color());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(p->WriteMsg("Info a b\n", 2));
  ASSERT_TRUE(p->WriteMsg("no line end", 2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Info a b\nno line end");
}

TEST(AgentProvider, BuildsTheAgentRecord) {
  auto sink = std::make_shared<RecordingSink>();
  AgentProvider p(2, false, sink);
  ASSERT_TRUE(p.Init());
  StringMap headers = {{"level", "Info"}, {"timestamp", "1714979289"}, {"host", "192.0.2.7"}, {"psm", "svc"},
                       {"cluster", "default"}, {"logid", "id"}, {"stage", "prod"}, {"location", "a.cc:3"},
                       {"span_id", "ff"}};
  // Two of these keys clash with tags the provider sets itself. Its own values win, so _psm
  // becomes "svc" and _language "go", while "user" passes through unchanged.
  StringMap kvs = {{"_psm", "x"}, {"user", "7"}, {"_language", "c"}};
  // Below the threshold of 2: the call succeeds, but nothing reaches the sink, so the second
  // call's record is the only one there.
  ASSERT_TRUE(p.WriteMsgKVs(1, "below", headers, kvs));
  ASSERT_TRUE(p.WriteMsgKVs(2, "hello", headers, kvs));
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_EQ(sink->sent[0].first, "svc");
  const Msg& m = sink->sent[0].second;
  EXPECT_EQ(m.msg, "hello");
  const StringMap want = {
      {"user", "7"},         {"_level", "Info"},      {"_ts", "1714979289"},
      {"_host", "192.0.2.7"}, {"_language", "go"},      {"_psm", "svc"},
      {"_cluster", "default"}, {"_logid", "id"},        {"_deployStage", "prod"},
      {"_podName", ""},        {"_process", p.pid()},   {"_version", "v1(7)"},
      {"_location", "a.cc:3"}, {"_spanID", "ff"},       {"_taskName", "svc"},
  };
  EXPECT_EQ(m.tags, want);
  EXPECT_EQ(p.pid(), std::to_string(platform::CurrentProcessId()));

  // With the second argument true the task name is "_rpc" instead of the service name. The empty
  // headers show that a missing value still yields a tag, with empty text.
  AgentProvider rpc(0, true, sink);
  ASSERT_TRUE(rpc.WriteMsgKVs(0, "", {}, {}));
  ASSERT_EQ(sink->sent.size(), 2u);
  EXPECT_EQ(sink->sent[1].first, "_rpc");
  EXPECT_EQ(sink->sent[1].second.tags.at("_taskName"), "_rpc");
  EXPECT_EQ(sink->sent[1].second.tags.at("_psm"), "");
  // A rendered line is accepted and dropped; this provider forwards key-value records only, so the
  // sink still holds 2.
  EXPECT_TRUE(rpc.WriteMsg("plain text", 5));
  EXPECT_EQ(sink->sent.size(), 2u);
  ASSERT_TRUE(rpc.Destroy());
  EXPECT_EQ(sink->exits, 1);
}

TEST(InitLogging, StartsTheDefaultLogger) {
  auto sink = std::make_shared<RecordingSink>();
  // Set before InitLogging, because the default logger is started there together with its agent
  // provider.
  SetDefaultAgentSink(sink);
  InitLogging(Deployment{.psm = "demo.service", .cluster = "default", .local_ipv4 = "192.0.2.7",
                         .in_container_platform = true});
  auto l = DefaultLogger();
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->IsRunning());
  EXPECT_EQ(l->CallDepth(), 3);
  EXPECT_EQ(l->providers().size(), 1u);
  ASSERT_EQ(l->kvproviders().size(), 1u);
  EXPECT_TRUE(l->kvproviders()[0]->SendsToLogAgent());
  LogMsg m = *plain("x");
  EXPECT_THAT(l->encode2Text(m), HasSubstr(" t.cc:1 192.0.2.7 demo.service - default - 0 x\n"));
  // A key-value record travels through the agent provider to the sink.
  ASSERT_TRUE(l->SubmitKV(kv("to the agent")));
  l->Stop();
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_EQ(sink->sent[0].second.msg, "to the agent");
  EXPECT_EQ(sink->exits, 1);  // destroyed with the logger's normal end
  // The default sink is shared by the whole process, so it is cleared for whatever runs later.
  SetDefaultAgentSink(nullptr);
}

}  // namespace
}  // namespace qarn::logs
