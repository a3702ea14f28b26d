// Tenant configuration: merging the providers' answers, the cache, and the
// refresher that hands changes to listeners.
#include "services/metrics_sdk/config_provider.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qarn::metrics_sdk {
namespace {

using namespace std::chrono_literals;

// The mutex guards answer and error, since a refresher may call GetConfig on another thread while
// a test changes them. The call count is atomic and is raised before the lock is taken, so it can
// be read without the mutex and includes the calls that fail.
class FakeProvider : public MetricsConfigProvider {
 public:
  Result<MetricsConfig> GetConfig(std::string_view) override {
    ++calls;
    std::lock_guard lock(mu);
    if (error) return Fail(*error);
    return answer;
  }
  std::mutex mu;
  MetricsConfig answer;
  std::optional<std::string> error;
  std::atomic<int> calls{0};
};

// The function returned by fn() captures this object by pointer, so the clock must be declared
// before the manager that uses it and outlive it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  ConfigProviderManager::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ConfigProviderManager, MergesAnswersInOrder) {
  ConfigProviderManager none;
  EXPECT_EQ(none.GetConfig("t").error().what(), "metrics config provider manager has no available config providers");

  auto a = std::make_shared<FakeProvider>();
  a->answer.IsTenantActive = false;
  a->answer.MinIntervalInSecond = 5;
  a->answer.Extras = {{"a", "1"}, {"keep", "x"}};
  auto b = std::make_shared<FakeProvider>();
  b->answer.IsTenantActive = true;
  b->answer.Extras = {{"a", "2"}, {"b", "3"}};
  auto broken = std::make_shared<FakeProvider>();
  broken->error = "down";
  ConfigProviderManager m;
  // The failing provider sits between two working ones to show that an error is skipped and does
  // not end the merge. Later answers win where they set a field, and an unset field leaves the
  // earlier value: b turns the tenant active, while the interval of 5 from a survives.
  m.AddProviders({a, broken, b});
  auto c = m.GetConfig("t1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Tenant, "t1");
  EXPECT_EQ(c->IsTenantActive, true);
  EXPECT_EQ(c->MinIntervalInSecond, 5);
  // Extras merge key by key: "a" goes from 1 to 2, "b" is added, and "keep" stays although b does
  // not name it.
  EXPECT_EQ(c->Extras, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}, {"keep", "x"}}));

  ConfigProviderManager failing;
  failing.AddProviders({broken});
  EXPECT_EQ(failing.GetConfig("t").error().what(), "all config provider doesn't work");

  ConfigProviderManager accept;
  accept.AddProviders({std::make_shared<AcceptAllConfigProvider>()});
  auto all = accept.GetConfig("any");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->IsTenantActive, true);
  EXPECT_EQ(all->MinIntervalInSecond, 1);
}

TEST(ConfigProviderManager, CachesForItsLifetime) {
  FakeClock clock;
  auto p = std::make_shared<FakeProvider>();
  p->answer.MinIntervalInSecond = 30;
  ConfigProviderManager m(clock.fn());
  m.AddProviders({p});
  ASSERT_TRUE(m.GetConfig("t"));
  clock.now += 29min;
  p->answer.MinIntervalInSecond = 60;
  // The provider already answers 60, so getting 30 here means the answer came from the cache.
  EXPECT_EQ(m.GetConfig("t")->MinIntervalInSecond, 30);
  EXPECT_EQ(p->calls, 1);
  // This makes exactly 30 minutes since the first answer, so an entry has expired at the boundary
  // itself, not just after it.
  clock.now += 1min;
  EXPECT_EQ(m.GetConfig("t")->MinIntervalInSecond, 60);
  EXPECT_EQ(p->calls, 2);
}

TEST(ConfigProviderManager, RefreshHandsOnlyChangesToListeners) {
  auto p = std::make_shared<FakeProvider>();
  p->answer.IsTenantActive = true;
  ConfigProviderManager m;
  m.AddProviders({p});
  // Asking once fills the cache, which gives the first Refresh an equal answer to compare with, so
  // it reports no change.
  ASSERT_TRUE(m.GetConfig("watched"));
  ASSERT_TRUE(m.GetConfig("quiet"));
  std::vector<MetricsConfig> seen;
  m.AddListener("watched", [&](const MetricsConfig& c) { seen.push_back(c); });
  p->calls = 0;
  m.Refresh();
  EXPECT_EQ(p->calls, 1);  // only tenants with listeners are asked
  EXPECT_TRUE(seen.empty());
  {
    std::lock_guard lock(p->mu);
    p->answer.IsTenantActive = false;
  }
  m.Refresh();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].IsTenantActive, false);
  EXPECT_EQ(m.GetConfig("watched")->IsTenantActive, false);
  {
    std::lock_guard lock(p->mu);
    p->error = "down";
  }
  m.Refresh();  // a failure keeps what was cached
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ConfigProviderManager, RefresherTaskRunsUntilStopped) {
  auto p = std::make_shared<FakeProvider>();
  auto m = std::make_shared<ConfigProviderManager>();
  m->AddProviders({p});
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int notified = 0;
  };
  auto seen = std::make_shared<Seen>();
  // The listener shares ownership of its state because the task may call it after the test has
  // returned.
  m->AddListener("t", [seen](const MetricsConfig&) {
    std::lock_guard lock(seen->mu);
    ++seen->notified;
    seen->cv.notify_all();
  });
  std::stop_source stop;
  m->StartRefresher(stop, 1ms);
  {
    std::unique_lock lock(seen->mu);
    // The predicate covers a notification that came before the wait began. The minute is only an
    // upper bound.
    ASSERT_TRUE(seen->cv.wait_for(lock, 60s, [&] { return seen->notified > 0; }));
  }
  stop.request_stop();
  // The detached task may still be in a tick; keep what it uses alive.
  static auto* keep = new std::vector<std::shared_ptr<void>>;
  keep->push_back(m);
  keep->push_back(p);
}

}  // namespace
}  // namespace qarn::metrics_sdk
