// The series index (lookup, limits, creation order, cleanup), the streaming
// quantile summary, and emission from several threads while packing and
// cleanup run.
#include "services/metrics_sdk/collector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/metrics_sdk/metric.h"
#include "services/metrics_sdk/packer.h"
#include "services/metrics_sdk/quantile.h"
#include "sdk_test_util.h"

namespace qarn::metrics_sdk {
namespace {

std::shared_ptr<MetricCore> Core(size_t tags) {
  auto core = std::make_shared<MetricCore>();
  core->name = "m";
  for (size_t i = 0; i < tags; ++i) core->tag_names.push_back("t" + std::to_string(i));
  core->client = std::make_shared<ClientState>();
  return core;
}

std::vector<std::string> Values(int i) {
  // Shared prefixes and equal positions exercise every branch of the tree.
  return {std::to_string(i % 7), "x" + std::to_string(i / 7), std::to_string(i % 3)};
}

Result<std::shared_ptr<Series>> Get(ShardingCollector& c, const std::vector<std::string>& v, bool* created = nullptr) {
  std::vector<std::string_view> views(v.begin(), v.end());
  return c.Get(views, created);
}

TEST(Collector, FindsEverySeriesAgainAndWalksNewestFirst) {
  for (size_t shards : {1, 3}) {
    ShardingCollector c(Core(3), shards, 1000);
    std::vector<Series*> made;
    for (int i = 0; i < 300; ++i) {
      bool created = false;
      auto s = Get(c, Values(i), &created);
      ASSERT_TRUE(s && created);
      made.push_back(s->get());
    }
    for (int i = 0; i < 300; ++i) {
      bool created = true;
      auto s = Get(c, Values(i), &created);
      ASSERT_TRUE(s);
      EXPECT_FALSE(created);
      EXPECT_EQ(s->get(), made[size_t(i)]);
    }
    EXPECT_EQ(c.SeriesCount(), 300u);
    if (shards == 1) {
      std::vector<Series*> walked;
      c.ForEach([&](Series& s) { walked.push_back(&s); });
      std::reverse(walked.begin(), walked.end());
      EXPECT_EQ(walked, made);
    }
  }
  // Without tags there is one series.
  ShardingCollector none(Core(0), 2, 10);
  std::vector<std::string_view> empty;
  EXPECT_EQ(none.Get(empty)->get(), none.Get(empty)->get());
}

// Ids that arrive in order would make the tree a list; it stays shallow and
// every series is still found, in creation order.
TEST(Collector, OrderedValuesKeepTheTreeShallow) {
  ShardingCollector c(Core(3), 1, 1 << 20);
  constexpr int kSeries = 20000;
  auto id = [](int i) {
    std::string s = std::to_string(i);
    return std::vector<std::string>{"svc", std::string(6 - s.size(), '0') + s, "ok"};
  };
  std::vector<Series*> made;
  for (int i = 0; i < kSeries; ++i) {
    bool created = false;
    auto s = Get(c, id(i), &created);
    ASSERT_TRUE(s && created) << i;
    made.push_back(s->get());
  }
  EXPECT_LE(c.Height(), 2u * 15 + 3 + 5);
  for (int i = 0; i < kSeries; ++i) {
    bool created = true;
    auto s = Get(c, id(i), &created);
    ASSERT_TRUE(s && !created) << i;
    ASSERT_EQ(s->get(), made[size_t(i)]);
  }
  std::vector<Series*> walked;
  c.ForEach([&](Series& s) { walked.push_back(&s); });
  std::reverse(walked.begin(), walked.end());
  EXPECT_EQ(walked, made);
}

TEST(Collector, FullShardRefusesOnlyNewSeries) {
  ShardingCollector c(Core(3), 1, 5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Get(c, Values(i)));
  auto refused = Get(c, Values(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "m watermark at 5, dropped");
  EXPECT_TRUE(Get(c, Values(2)));
  EXPECT_EQ(c.SeriesCount(), 5u);
}

TEST(Collector, CleanupDropsIdleSeriesAtTheThreshold) {
  ShardingCollector c(Core(3), 1, 1000);
  std::vector<std::shared_ptr<Series>> held;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Get(c, Values(i)));
  held.push_back(*Get(c, Values(0)));  // an emitter keeps this one

  // Two of ten idle: below 30%, nothing is rebuilt.
  for (int round = 0; round < 2; ++round) {
    for (int i = 2; i < 10; ++i) (*Get(c, Values(i)))->Touch();
    EXPECT_EQ(c.GC(2, kMetricGcThreshold).removed, 0u);
  }
  // Now every series but 6..9 goes idle.
  for (int round = 0; round < 2; ++round) {
    for (int i = 6; i < 10; ++i) (*Get(c, Values(i)))->Touch();
    c.GC(2, kMetricGcThreshold);
  }
  EXPECT_EQ(c.SeriesCount(), 5u);  // 6..9 and the held one
  EXPECT_EQ(Get(c, Values(0))->get(), held[0].get());
  for (int i = 6; i < 10; ++i) {
    bool created = true;
    ASSERT_TRUE(Get(c, Values(i), &created));
    EXPECT_FALSE(created);
  }
  bool created = false;
  ASSERT_TRUE(Get(c, Values(3), &created));
  EXPECT_TRUE(created);
}

// A series last written just before a cleanup round: it goes at the first
// round at which it has been idle for the whole expiry, never earlier.
TEST(Collector, CleanupRemovesASeriesOnlyOnceItWasIdleForTheWholeExpiry) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds expire, period;
  } cases[] = {
      {24h, 6h},  // the default expiry, cleaned every quarter of it
      {1h, 300s}, {10min, 300s}, {7min, 300s}, {1s, 300s},
  };
  for (const auto& c : cases) {
    ShardingCollector col(Core(3), 1, 1000);
    ASSERT_TRUE(Get(col, Values(0)));
    (*Get(col, Values(0)))->Touch();
    const uint32_t rounds = ExpireRounds(c.expire, c.period);
    int removed_at = 0;
    for (int round = 1; round <= 400 && removed_at == 0; ++round) {
      if (col.GC(rounds, kMetricGcThreshold).removed > 0) removed_at = round;
    }
    ASSERT_GT(removed_at, 0);
    // Idle time at round r: at least (r - 1) periods.
    EXPECT_GE((removed_at - 1) * c.period, c.expire) << c.expire.count();
    EXPECT_LT((removed_at - 2) * c.period, c.expire) << c.expire.count();
  }
}

TEST(QuantileSummary, StaysWithinTheErrorTargets) {
  QuantileSummary q(QuantileSummary::DefaultTargets());
  EXPECT_TRUE(std::isnan(q.Query(0.5)));
  std::mt19937_64 rng(7);
  std::vector<double> all;
  for (int i = 0; i < 100000; ++i) {
    const double v = double(rng() % 1000000);
    all.push_back(v);
    q.Insert(v);
  }
  std::sort(all.begin(), all.end());
  for (const auto& t : QuantileSummary::DefaultTargets()) {
    const double got = q.Query(t.quantile);
    const auto rank = double(std::lower_bound(all.begin(), all.end(), got) - all.begin());
    EXPECT_NEAR(rank / double(all.size()), t.quantile, t.epsilon + 1e-4) << t.quantile;
  }
}

// Emission from several threads while packing and cleanup run: nothing is
// lost or counted twice.
TEST(Concurrency, EmitWhilePackingAndCleaning) {
  ClientSettings s;
  s.prefix = "c";
  s.shard_count = 4;
  MetricRegistry reg(s);
  auto created = reg.NewMetric("m", {"a", "b"});
  ASSERT_TRUE(created.second);
  const Metric m = created.first;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::atomic<bool> stop{false};
  testing::CaptureSink sink;
  Packer packer(reg.settings(), sink);
  std::thread background([&] {
    int64_t t = 0;
    while (!stop.load()) {
      packer.Send(testing::At(t += 30), reg.MetricsForPacking());
      reg.GC(2);
    }
  });
  std::vector<std::thread> emitters;
  for (int id = 0; id < kThreads; ++id) {
    emitters.emplace_back([&, id] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string a = std::to_string(i % 50);
        // New series keep appearing; cleanup may drop idle ones meanwhile.
        const std::string b = std::to_string(i / 1000 + id * 100);
        ASSERT_TRUE(m.WithTagValues({a, "fixed"}).Emit({IncrCounter(1), Observe(i)}));
        ASSERT_TRUE(m.WithTagValues({a, b}).Emit({Incr(1, "r")}));
      }
    });
  }
  for (auto& t : emitters) t.join();
  stop = true;
  background.join();
  packer.Send(testing::At(1e9), reg.MetricsForPacking());

  double rate_sum = 0;
  for (const auto& r : testing::Decode(sink.packets)) {
    if (r.name == "c.m.r") rate_sum += r.values[0] * 30;
  }
  // Rate counters reset at each report, so across all packs they add up to
  // every increment exactly: cleanup drops a series only after two rounds
  // without emission, with a pack between them.
  EXPECT_DOUBLE_EQ(rate_sum, double(kThreads * kPerThread));
}

// A bound series (the emitter kept by its caller) is never dropped by
// cleanup, however long it idles: its values keep reaching the packs, and a
// fresh lookup of its tag values finds the same series.
TEST(BoundSeries, ValuesReachThePackAndSurviveCleanup) {
  ClientSettings s;
  s.prefix = "svc";
  MetricRegistry reg(s);
  auto [m, err] = reg.NewMetric("m", {"k"});
  ASSERT_TRUE(err);
  testing::CaptureSink sink;
  Packer packer(reg.settings(), sink);
  auto pack = [&](int64_t t) {
    sink.packets.clear();
    packer.Send(testing::At(t), reg.MetricsForPacking());
    return testing::ByName(testing::Decode(sink.packets));
  };

  Emitter bound = m.WithTagValues({"held"});
  ASSERT_TRUE(bound.Emit({IncrCounter(2), Incr(30, "r")}));
  ASSERT_TRUE(m.WithTagValues({"loose"}).Emit1(IncrCounter(1, "loose")));
  auto rows = pack(30);
  EXPECT_EQ(rows["svc.m"].values, std::vector<double>{2});
  EXPECT_EQ(rows["svc.m.loose"].values, std::vector<double>{1});
  EXPECT_EQ(rows["svc.m.r"].values, std::vector<double>{1});

  // Both idle for many rounds: the loose series goes, the bound one stays.
  for (int round = 0; round < 5; ++round) reg.GC(2);
  EXPECT_EQ(reg.Metrics()[0]->collector()->SeriesCount(), 1u);
  EXPECT_EQ(m.WithTagValues({"held"}).series(), bound.series());

  ASSERT_TRUE(bound.Emit({IncrCounter(3), Incr(60, "r")}));
  rows = pack(60);
  EXPECT_EQ(rows["svc.m"].values, std::vector<double>{5});
  EXPECT_EQ(rows["svc.m.r"].values, std::vector<double>{2});
  EXPECT_EQ(rows["svc.m"].tags, (std::vector<std::pair<std::string, std::string>>{{"k", "held"}}));
}

// Cleanup forced to rebuild the shard on every round while bound series
// emit from several threads and other series come and go: every value of
// the bound series is counted once.
TEST(Concurrency, BoundSeriesEmitWhileCleanupRebuilds) {
  ClientSettings s;
  s.prefix = "c";
  s.shard_count = 2;
  MetricRegistry reg(s);
  auto created = reg.NewMetric("m", {"a"});
  ASSERT_TRUE(created.second);
  const Metric m = created.first;
  constexpr int kThreads = 3;
  constexpr int kPerThread = 20000;
  testing::CaptureSink sink;
  Packer packer(reg.settings(), sink);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread cleaner([&] {
    int64_t t = 0;
    while (!stop.load()) {
      reg.GC(1);  // every series not emitted into since the last round counts as expired
      packer.Send(testing::At(t += 30), reg.MetricsForPacking());
      rounds.fetch_add(1);
    }
  });
  // Two threads share one series; the bindings outlive the threads.
  std::vector<Emitter> bindings;
  for (int id = 0; id < kThreads; ++id) bindings.push_back(m.WithTagValues({"bound" + std::to_string(id % 2)}));
  std::vector<std::thread> emitters;
  for (int id = 0; id < kThreads; ++id) {
    emitters.emplace_back([&, id] {
      Emitter& bound = bindings[size_t(id)];
      // Emission starts once cleanup is under way, so that the two overlap
      // even when the machine is busy.
      while (rounds.load() == 0) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(bound.Emit({IncrCounter(1, "total"), Incr(1, "rate")}));
        if (i % 64 == 0) (void)m.WithTagValues({"loose" + std::to_string(i)}).Emit1(IncrCounter(1));
      }
    });
  }
  for (auto& t : emitters) t.join();
  stop = true;
  cleaner.join();
  EXPECT_GT(rounds.load(), 0);
  sink.packets.clear();
  packer.Send(testing::At(1e9), reg.MetricsForPacking());
  double total = 0;
  for (const auto& r : testing::Decode(sink.packets)) {
    if (r.name == "c.m.total") total += r.values[0];
  }
  EXPECT_DOUBLE_EQ(total, double(kThreads * kPerThread));
}

// Threads share one bound emitter and alternate its suffixes (so the
// aggregate it keeps keeps changing) while the tenant turns inactive and
// back and cleanup runs: every emission reported as accepted landed once,
// every refused one not at all.
TEST(Concurrency, SharedBoundEmitterWhileTheTenantTurns) {
  ClientSettings s;
  s.prefix = "c";
  MetricRegistry reg(s);
  auto created = reg.NewMetric("m", {"a"});
  ASSERT_TRUE(created.second);
  const Metric m = created.first;
  Emitter bound = m.WithTagValues({"shared"});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> accepted[2] = {0, 0};
  std::atomic<int64_t> refused{0};
  std::thread turner([&] {
    static constexpr int kOrder[] = {kTenantInactive, kTenantPending, kTenantActive};
    for (int i = 0; !stop.load(); ++i) {
      reg.client_state()->SetTenantStatus(kOrder[i % 3]);
      if (i % 8 == 0) reg.GC(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> emitters;
  for (int id = 0; id < kThreads; ++id) {
    emitters.emplace_back([&, id] {
      for (int i = 0; i < kPerThread; ++i) {
        const int which = (i + id) % 2;
        if (bound.Emit1(IncrCounter(1, which ? "odd" : "even"))) {
          accepted[which].fetch_add(1);
        } else {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : emitters) t.join();
  stop = true;
  turner.join();
  Series& series = *bound.series();
  for (int which = 0; which < 2; ++which) {
    const auto* a = static_cast<SumAggregate*>(series.Find(which ? "odd" : "even", Kind::kCounter));
    const double total = a ? a->Total() : 0;
    EXPECT_EQ(total, double(accepted[which].load())) << which;
  }
  EXPECT_EQ(accepted[0].load() + accepted[1].load() + refused.load(), int64_t(kThreads) * kPerThread);
}

}  // namespace
}  // namespace qarn::metrics_sdk
