// Metric creation, series choice and the aggregation of every value kind,
// read back through whole packed messages.
#include "services/metrics_sdk/metric.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/metrics_sdk/packer.h"
#include "sdk_test_util.h"

namespace qarn::metrics_sdk {
namespace {

using testing::At;
using testing::ByName;
using testing::CaptureSink;
using testing::Decode;
using testing::Row;

// The prefix explains the names such as svc.m in the tests. The interval is left at its default,
// and the rates expected below are divided by 30.
ClientSettings Settings() {
  ClientSettings s;
  s.prefix = "svc";
  s.shard_count = 4;
  return s;
}

// Six refusals stand between the first metric and the second, and still "b" fits under the limit
// of 2. A refused name therefore takes no place, and only "c" meets the limit.
TEST(MetricCreation, RefusalsAndTheirTexts) {
  ClientSettings s = Settings();
  s.global_tags = {{"env", "prod"}};
  s.max_metrics_per_client = 2;
  MetricRegistry reg(s);
  ASSERT_TRUE(reg.NewMetric("a", {"x"}).second);
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    std::string error;
  } cases[] = {
      {"", {}, "empty metrics name"},
      {"bad name", {}, "invalid metrics name: svc.bad name"},
      {"b", {"x", "y", "x"}, "duplicate tags: [x y x]"},
      {"b", {"ok", "no way"}, "invalid tag name: no way"},
      {"b", {"env"}, "tag already existed in global tags: env"},
      {"a", {"x"}, "duplicate metric name: svc.a"},
  };
  for (const auto& c : cases) {
    // The metric half of the pair can be used even when the other half holds an error, so callers
    // may go on emitting without a check.
    auto [m, err] = reg.NewMetric(c.name, c.tags);
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(err.error().what(), c.error);
    // A failed metric drops everything without complaint.
    EXPECT_TRUE(m.WithTagValues({"v"}).Emit({IncrCounter(1)}));
  }
  ASSERT_TRUE(reg.NewMetric("b", {}).second);
  auto [m, err] = reg.NewMetric("c", {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().what(), "reached max limit num[2] of metrics");

  ClientSettings empty = Settings();
  empty.prefix = "";
  empty.allow_empty_metric_name = true;
  MetricRegistry reg2(empty);
  // Allowing an empty metric name does not help when the prefix is empty too, as nothing would be
  // left for a name.
  auto [m2, err2] = reg2.NewMetric("", {});
  ASSERT_FALSE(err2);
  EXPECT_EQ(err2.error().what(), "both client prefix and metrics infix are empty");
  auto [m3, err3] = reg2.NewMetric("plain", {});
  ASSERT_TRUE(err3);
  // With an empty prefix the name stands alone, without a leading dot.
  EXPECT_EQ(m3.name(), "plain");
}

TEST(MetricSeries, ChoosingASeries) {
  MetricRegistry reg(Settings());
  auto [m, err] = reg.NewMetric("m", {"a", "b", "c"});
  ASSERT_TRUE(err);

  // Reads the tag values back in the order in which the metric defined its tags.
  auto values = [](const Emitter& e) {
    std::vector<std::string> out;
    for (size_t i = 0; i < e.series()->tag_count(); ++i) out.emplace_back(e.series()->value(i));
    return out;
  };
  // Tags that are not given get "-" as their value, so each series has a value for every defined
  // tag.
  EXPECT_EQ(values(m.WithTags({{"a", "1"}})), (std::vector<std::string>{"1", "-", "-"}));
  // The order of the arguments does not matter, since values are placed by tag name.
  EXPECT_EQ(values(m.WithTags({{"c", "3"}, {"a", "1"}})), (std::vector<std::string>{"1", "-", "3"}));
  // The same values give the same series.
  EXPECT_EQ(m.WithTagValues({"1", "-", "3"}).series(), m.WithTags({{"a", "1"}, {"c", "3"}}).series());

  // Choosing a series never reports an error itself. The emitter carries the problem, and it comes
  // out at the first emission, so the emitters can be stored in the table before any is used.
  struct Case {
    Emitter e;
    std::string error;
  } cases[] = {
      {m.WithTagValues({"1"}), "tag values: [1] does not match length: 3, pre-defined tag names: [a b c]"},
      {m.WithTags({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}),
       "tag: [{a 1} {b 2} {c 3} {d 4}] does not match length: 3. pre-defined tag names: [a b c]"},
      {m.WithTags({{"zz", "1"}}), "undefined tag name: zz"},
      {m.WithTagValues({"1", " x", "3"}), "tag name: \"b\", invalid tag value: \" x\""},
      {m.WithTagValues({"1", "", "3"}), "tag name: \"b\", invalid tag value: \"\""},
      {Metric().WithTagValues({}), "nil metric"},
  };
  for (auto& c : cases) {
    auto s = c.e.Emit({IncrCounter(1)});
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().what(), c.error);
  }

  // A tag index is filled step by step in the order of the definition. Its errors also wait for an
  // emission: after two of three tags the index is refused, after the third it works, and a fourth
  // spoils it.
  TagIndex idx = m.NewTagIndex();
  m.AppendTag(idx, "a", "1");
  // An empty value is accepted here and becomes "-", whereas WithTagValues refuses it.
  m.AppendTag(idx, "b", "");
  EXPECT_EQ(m.WithTagIndex(idx).Emit({IncrCounter(1)}).error().what(), "the number of tags does not match defined");
  m.AppendTag(idx, "c", "3");
  EXPECT_EQ(values(m.WithTagIndex(idx)), (std::vector<std::string>{"1", "-", "3"}));
  m.AppendTag(idx, "c", "4");
  EXPECT_EQ(m.WithTagIndex(idx).Emit({IncrCounter(1)}).error().what(), "appended tags are more than defined");
  TagIndex wrong = m.NewTagIndex();
  // The first tag expected is "a", so starting with "b" is an error of order even though "b" is
  // defined.
  m.AppendTag(wrong, "b", "1");
  EXPECT_EQ(m.WithTagIndex(wrong).Emit({IncrCounter(1)}).error().what(), "unsorted tags, expect a, find b");

  ClientSettings discard = Settings();
  discard.discard_invalid_tag = true;
  MetricRegistry reg2(discard);
  auto [d, derr] = reg2.NewMetric("m", {"a", "b"});
  ASSERT_TRUE(derr);
  // In discard mode the trailing space costs only that one value, which becomes "-", and the
  // emission is not refused.
  EXPECT_EQ(values(d.WithTagValues({"x ", "ok"})), (std::vector<std::string>{"-", "ok"}));
}

TEST(MetricSeries, ClosedMetricAndTenantStates) {
  MetricRegistry reg(Settings());
  auto [m, err] = reg.NewMetric("m", {});
  ASSERT_TRUE(err);
  Emitter e = m.WithTagValues({});
  // Kinds that are not value kinds are refused; the other values still land.
  Value multi = IncrCounter(1);
  multi.kind = Kind::kMultiFields;
  Value unknown = IncrCounter(1);
  unknown.kind = Kind(9);
  EXPECT_EQ(e.Emit({multi}).error().what(), "wrong metric type");
  // The error belongs to the first value only. The counter after it is still added, which the next
  // check confirms.
  EXPECT_EQ(e.Emit({unknown, IncrCounter(2)}).error().what(), "wrong metric type");
  EXPECT_EQ(e.series()->aggregates()->kind, Kind::kCounter);
  reg.client_state()->SetTenantStatus(kTenantInactive);
  EXPECT_EQ(e.Emit({IncrCounter(1)}).error().what(), "Client: svc of Tenant: default is invalid, will drop the data");
  reg.client_state()->SetTenantStatus(kTenantPending);
  // A pending tenant accepts values, and only an inactive one drops them.
  EXPECT_TRUE(e.Emit({IncrCounter(1)}));
  m.Close();
  // The emitter was bound before the close and still learns of it.
  EXPECT_EQ(e.Emit({IncrCounter(1)}).error().what(), "metric svc.m already closed");
  // The closed metric leaves this list at once. What it had collected is still packed one last
  // time, as ClosedMetricIsPackedOnceMore shows.
  EXPECT_TRUE(reg.Metrics().empty());
}

// An emitter bound before its client or metric changes state sees the
// change on its next emission, as does a metric made afterwards, and a
// listener set on the client hears bound emissions too.
TEST(BoundEmitter, FollowsItsClientAndMetricAfterBinding) {
  MetricRegistry reg(Settings());
  ClientState& client = *reg.client_state();
  std::vector<std::pair<std::string, bool>> heard;
  client.Listen([&heard](std::string_view name, bool ok) { heard.emplace_back(name, ok); });
  auto [m, err] = reg.NewMetric("m", {});
  ASSERT_TRUE(err);
  Emitter bound = m.WithTagValues({});
  ASSERT_TRUE(bound.Emit1(IncrCounter(1)));
  ASSERT_TRUE(bound.Emit1(IncrCounter(1)));
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, bool>>{{"svc.m", true}, {"svc.m", true}}));
  client.Listen(nullptr);

  const std::string inactive = "Client: svc of Tenant: default is invalid, will drop the data";
  struct Step {
    int status;
    std::string error;  // empty: accepted
  } steps[] = {{kTenantInactive, inactive}, {kTenantPending, ""}, {kTenantInactive, inactive}, {kTenantActive, ""}};
  for (const auto& step : steps) {
    client.SetTenantStatus(step.status);
    // Each accepted step adds 10, so the total tells how many of the four got through.
    Status st = bound.Emit1(IncrCounter(10));
    EXPECT_EQ(st ? "" : st.error().what(), step.error) << step.status;
  }
  // The cast relies on the kind given to Find: counters are held in a SumAggregate. A lookup with
  // another kind needs the cast that fits it.
  const auto* total = static_cast<SumAggregate*>(bound.series()->Find("", Kind::kCounter));
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->Total(), 22);  // 2 heard, then pending and active

  // A metric made while the tenant is inactive refuses until it turns active.
  client.SetTenantStatus(kTenantInactive);
  auto [late, late_err] = reg.NewMetric("late", {});
  ASSERT_TRUE(late_err);
  Emitter late_bound = late.WithTagValues({});
  // The refusal holds for a metric that was created and bound while the tenant was already
  // inactive, so the state is read at emission and not fixed at creation.
  EXPECT_EQ(late_bound.Emit1(IncrCounter(1)).error().what(), inactive);
  client.SetTenantStatus(kTenantActive);
  EXPECT_TRUE(late_bound.Emit1(IncrCounter(1)));

  client.Close();
  EXPECT_EQ(bound.Emit1(IncrCounter(1)).error().what(), "client closed");
  EXPECT_EQ(late_bound.Emit1(IncrCounter(1)).error().what(), "client closed");
  // Neither the refused steps nor the emission after the close changed the sum.
  EXPECT_EQ(total->Total(), 22);
}

// One emitter fed values of different suffixes and kinds in turn, and its
// copies: each value lands in the aggregate of its own suffix and kind,
// also when suffixes differ only in their bytes or kinds share a suffix.
TEST(BoundEmitter, EveryValueLandsInItsOwnAggregate) {
  MetricRegistry reg(Settings());
  auto [m, err] = reg.NewMetric("m", {"k"});
  ASSERT_TRUE(err);
  Emitter bound = m.WithTagValues({"a"});
  const Emitter before_first = bound;  // copied before any aggregate exists
  struct Case {
    Value v;
    // The sum that one pass over the table adds to this aggregate.
    double per_round;
  } cases[] = {
      {IncrCounter(1), 1},       {IncrCounter(10, "ab"), 10}, {IncrCounter(100, "cd"), 100},
      {Incr(1000, "ab"), 1000},  {Add(7, "ab"), 7},          {Incrf(0.5, "cd"), 0.5},
  };
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    // The suffixes change with almost every value, so an emitter that reused its last aggregate
    // without comparing both suffix and kind would add to the wrong one. "ab" and "cd" have the
    // same length, and "ab" is used with four kinds.
    for (const auto& c : cases) ASSERT_TRUE(bound.Emit1(c.v));
    ASSERT_TRUE(bound.Emit1(Store(round, "ab")));
  }
  Emitter copy = bound;
  // This and the early copy below each add 1 to the counter without a suffix, which ends at 3 * 1
  // + 2 = 5.
  ASSERT_TRUE(copy.Emit1(IncrCounter(1)));
  // A copy taken before the first emission must find the aggregate that the others created and not
  // start its own.
  Emitter early = before_first;
  ASSERT_TRUE(early.Emit1(IncrCounter(1)));

  // Assigned an emitter of another series, the copy lands there.
  Emitter other = m.WithTagValues({"b"});
  ASSERT_TRUE(other.Emit1(IncrCounter(5)));
  // After the assignment nothing may be left of the old series. The values of 5 from other, copy
  // and moved make the 15 checked at the end, and the moved-from emitter adds none.
  copy = other;
  ASSERT_TRUE(copy.Emit1(IncrCounter(5)));
  Emitter moved = std::move(copy);
  ASSERT_TRUE(moved.Emit1(IncrCounter(5)));
  EXPECT_TRUE(copy.Emit1(IncrCounter(5)));  // NOLINT(bugprone-use-after-move): a moved-from emitter drops

  Series& series = *bound.series();
  for (const auto& c : cases) {
    auto* a = series.Find(c.v.suffix, c.v.kind);
    ASSERT_NE(a, nullptr) << c.v.suffix;
    // Only the counter with the empty suffix received the two extra values from the copies.
    const double extra = c.v.suffix.empty() ? 2 : 0;
    EXPECT_DOUBLE_EQ(static_cast<SumAggregate*>(a)->Total(), kRounds * c.per_round + extra) << c.v.suffix;
  }
  auto* store = static_cast<StoreAggregate*>(series.Find("ab", Kind::kStore));
  ASSERT_NE(store, nullptr);
  // A store keeps the last value and does not add up, so the final round's number, 2, remains.
  EXPECT_EQ(store->value.load(), kRounds - 1);
  EXPECT_EQ(static_cast<SumAggregate*>(other.series()->Find("", Kind::kCounter))->Total(), 15);
}

// Packs the registry once at `t` and returns the rows.
std::vector<Row> PackAt(MetricRegistry& reg, int64_t t) {
  // Each call builds a new packer. What must last from one interval to the next, such as totals
  // and whether a series was packed before, therefore has to live in the registry and its series.
  CaptureSink sink;
  Packer p(reg.settings(), sink);
  p.Send(At(t), reg.MetricsForPacking());
  return Decode(sink.packets);
}

// Each test of this fixture runs once per codec, with true for V4 and false for V3. The rows read
// back must be the same, so an expected value may not depend on the encoding.
class Aggregation : public ::testing::TestWithParam<bool> {
 protected:
  ClientSettings S() {
    ClientSettings s = Settings();
    s.codec_v4 = GetParam();
    return s;
  }
};

TEST_P(Aggregation, RateCounterStoreCounterMeter) {
  MetricRegistry reg(S());
  auto [m, err] = reg.NewMetric("m", {"k"});
  auto [n, err2] = reg.NewMetric("n", {});
  ASSERT_TRUE(err && err2);
  Emitter e = m.WithTagValues({"v"});
  // The two rate values share one aggregate: (30 + 60) / 30 seconds gives the rate 3 for svc.m.
  ASSERT_TRUE(e.Emit({Incr(30), Incr(60), Store(7, "gauge"), IncrCounter(5, "total"), IncrMeter(2, "req")}));
  ASSERT_TRUE(e.Emit({Incrf(0.5, "half"), IncrCounterf(0.25, "total")}));
  ASSERT_TRUE(n.WithTagValues({}).Emit1(IncrMeter(3)));

  auto rows = ByName(PackAt(reg, 1800));
  // The eight rows come from six aggregates, because each of the two meters yields a rate and a
  // total. The count is checked before the lookups, which add an empty row for a name that is
  // missing.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows["svc.m"].values, std::vector<double>{3});
  EXPECT_EQ(rows["svc.m"].type, 2);
  EXPECT_EQ(rows["svc.m.half"].values, std::vector<double>{0.5 / 30});
  EXPECT_EQ(rows["svc.m.gauge"].values, std::vector<double>{7});
  // The whole and the fractional counter use the same suffix and kind, so they meet in one sum: 5
  // + 0.25.
  EXPECT_EQ(rows["svc.m.total"].values, std::vector<double>{5.25});
  EXPECT_EQ(rows["svc.m.total"].type, 3);
  // The rate of a meter gets the added ending .rate, while its total keeps the plain name.
  EXPECT_EQ(rows["svc.m.req.rate"].values, std::vector<double>{2.0 / 30});
  EXPECT_EQ(rows["svc.m.req.rate"].type, 2);
  EXPECT_EQ(rows["svc.m.req"].values, std::vector<double>{2});
  EXPECT_EQ(rows["svc.n.rate"].values, std::vector<double>{3.0 / 30});
  EXPECT_EQ(rows["svc.n"].values, std::vector<double>{3});
  EXPECT_EQ(rows["svc.n"].type, 3);
  EXPECT_EQ(rows["svc.m.total"].tags, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));

  // Next interval without values: rate counters report 0, stores nothing,
  // counters their total.
  ASSERT_TRUE(e.Emit({IncrMeter(1, "req")}));
  rows = ByName(PackAt(reg, 1830));
  EXPECT_EQ(rows.count("svc.m.gauge"), 0u);
  EXPECT_EQ(rows["svc.m"].values, std::vector<double>{0});
  EXPECT_EQ(rows["svc.m.total"].values, std::vector<double>{5.25});
  // The total runs on, 2 + 1 = 3, while the rate below covers only the new interval.
  EXPECT_EQ(rows["svc.m.req"].values, std::vector<double>{3});
  EXPECT_EQ(rows["svc.m.req.rate"].values, std::vector<double>{1.0 / 30});
}

TEST_P(Aggregation, ClosedMetricIsPackedOnceMore) {
  MetricRegistry reg(S());
  auto [m, err] = reg.NewMetric("m", {});
  ASSERT_TRUE(err);
  ASSERT_TRUE(m.WithTagValues({}).Emit({IncrCounter(5), Incr(30, "r")}));
  m.Close();
  auto rows = ByName(PackAt(reg, 60));
  // Values emitted before the close are not lost: the next pack still reports them.
  EXPECT_EQ(rows["svc.m"].values, std::vector<double>{5});
  EXPECT_EQ(rows["svc.m.r"].values, std::vector<double>{1});
  // An open counter would report its total of 5 again here, so an empty result shows that the
  // closed metric is gone.
  EXPECT_TRUE(PackAt(reg, 90).empty());
  // The name is free again.
  EXPECT_TRUE(reg.NewMetric("m", {}).second);
}

TEST_P(Aggregation, TimerForms) {
  MetricRegistry reg(S());
  // The three metrics get the same samples but report them differently: ten separate rows, one row
  // with ten fields, and one row computed by a streaming summary.
  auto [compat, e1] = reg.NewMetric("t", {});
  auto [compact, e2] = reg.NewMetricWithOps("c", {}, {SetCompactTimer()});
  auto [stream, e3] = reg.NewMetricWithOps("s", {}, {SetCompactTimer(), SetTimerStreamingSummary()});
  ASSERT_TRUE(e1 && e2 && e3);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(compat.WithTagValues({}).Emit({Observe(i, "lat")}));
    ASSERT_TRUE(compact.WithTagValues({}).Emit({Observef(i)}));
    ASSERT_TRUE(stream.WithTagValues({}).Emit({Observe(i)}));
  }
  auto rows = ByName(PackAt(reg, 60));
  // Samples 1 to 10 give the sum 55 and the average 5.5. The percentiles are real samples, not
  // interpolated: the median is the sixth value, 6, and from pct90 upwards it is the largest, 10.
  const std::vector<double> want = {1, 10, 5.5, 55, 10, 6, 10, 10, 10, 10};
  // The names are in the order of the fields in the compact row, which is compared as a whole
  // below, and they match the expected values by position.
  const char* stats[] = {"min", "max", "avg", "sum", "counter", "pct50", "pct90", "pct95", "pct99", "pct999"};
  for (size_t i = 0; i < 10; ++i) {
    const Row& r = rows["svc.t.lat." + std::string(stats[i])];
    EXPECT_EQ(r.values, std::vector<double>{want[i]}) << stats[i];
  }
  EXPECT_EQ(rows["svc.c"].type, 5);
  EXPECT_EQ(rows["svc.c"].values, want);
  EXPECT_EQ(rows["svc.c"].fields, (std::vector<std::string>(std::begin(stats), std::end(stats))));
  // The streaming summary answers exactly on so few samples.
  EXPECT_EQ(rows["svc.s"].values[0], 1);
  EXPECT_EQ(rows["svc.s"].values[4], 10);
  // The summary may choose a neighbouring sample, so 5 and 6 are both accepted as the median of
  // ten.
  EXPECT_NEAR(rows["svc.s"].values[5], 5.5, 1);
  // No sample, nothing reported.
  EXPECT_TRUE(PackAt(reg, 90).empty());
}

TEST_P(Aggregation, HistogramAndDeltaCounter) {
  MetricRegistry reg(S());
  // Each bucket is named by its lower bound and reaches up to the next one: 5 falls in 0, 50 in 10
  // and 500 in 100, which has no upper end. The -1 lies below the first bound.
  auto [h, e1] = reg.NewMetricWithOps("h", {}, {SetHistogramBuckets({0, 10, 100})});
  auto [plain, e2] = reg.NewMetric("p", {});
  auto [empty, e3] = reg.NewMetricWithOps("e", {}, {SetHistogramBuckets({})});
  ASSERT_TRUE(e1 && e2 && e3);
  ASSERT_TRUE(h.WithTagValues({}).Emit({Stat(5), Stat(50), Stat(500), Stat(-1)}));
  // Having no buckets defined and having an empty list are separate errors, and both drop only the
  // value concerned.
  EXPECT_EQ(plain.WithTagValues({}).Emit({Stat(1)}).error().what(),
            "didn't found the buckets for histogram metric svc.p. It will ignore this value");
  EXPECT_EQ(empty.WithTagValues({}).Emit({Stat(1)}).error().what(),
            "empty bucket array of metric: svc.e. It will ignore this value");
  ASSERT_TRUE(plain.WithTagValues({}).Emit({Add(10, "d")}));

  auto rows = ByName(PackAt(reg, 60));
  EXPECT_EQ(rows["svc.h"].type, 6);
  // The value -1 is in neither the buckets nor the totals: 5 + 50 + 500 = 555 from 3 samples. The
  // emission that contained it still succeeded.
  EXPECT_EQ(rows["svc.h"].values, (std::vector<double>{1, 1, 1, 555, 3}));
  EXPECT_EQ(rows["svc.h"].fields,
            (std::vector<std::string>{"hist:b-0", "hist:b-10", "hist:b-100", "hist:sum", "hist:count"}));
  EXPECT_EQ(rows["svc.p.d"].type, 8);
  EXPECT_EQ(rows["svc.p.d"].fields, (std::vector<std::string>{"delta", "rate", "counter"}));
  // The three fields are the change in this interval, that change per second, and the running
  // total.
  EXPECT_EQ(rows["svc.p.d"].values, (std::vector<double>{10, 10.0 / 30, 10}));

  ASSERT_TRUE(plain.WithTagValues({}).Emit({Addf(5, "d")}));
  rows = ByName(PackAt(reg, 90));
  EXPECT_EQ(rows.count("svc.h"), 0u);  // reset and empty
  // The change starts again from zero at each pack while the total goes on: 5 now and 10 + 5 = 15
  // overall.
  EXPECT_EQ(rows["svc.p.d"].values, (std::vector<double>{5, 5.0 / 30, 15}));
}

TEST_P(Aggregation, InitialValuesOneIntervalEarlier) {
  ClientSettings s = S();
  s.report_initial_value = true;
  MetricRegistry reg(s);
  auto [m, err] = reg.NewMetric("m", {});
  ASSERT_TRUE(err);
  ASSERT_TRUE(m.WithTagValues({}).Emit({IncrCounter(4, "c"), Add(6, "d")}));
  auto rows = PackAt(reg, 600);
  // Two aggregates give two rows each: a zero at 600 - 30 = 570 and the real value at 600. The
  // zero gives a reader a starting point from which to measure the first increase.
  ASSERT_EQ(rows.size(), 4u);
  // The two codecs keep the time in different places, V4 with each block and V3 once for the
  // message.
  auto when = [&](const Row& r) { return GetParam() ? r.block_time : r.message_time; };
  // The key includes the time because the zero row and the real row share a name.
  std::map<std::pair<std::string, int64_t>, std::vector<double>> got;
  for (const auto& r : rows) got[{r.name, when(r)}] = r.values;
  EXPECT_EQ((got[{"svc.m.c", 570}]), std::vector<double>{0});
  EXPECT_EQ((got[{"svc.m.c", 600}]), std::vector<double>{4});
  EXPECT_EQ((got[{"svc.m.d", 570}]), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ((got[{"svc.m.d", 600}]), (std::vector<double>{6, 6.0 / 30, 6}));
  // Only the first pack of a series carries them.
  EXPECT_EQ(PackAt(reg, 630).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Codec, Aggregation, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("V4") : std::string("V3"); });

TEST(Packing, GlobalTagsMergedByKeyAndPacketsSplitBySize) {
  for (bool v4 : {true, false}) {
    ClientSettings s = Settings();
    s.codec_v4 = v4;
    // The keys are chosen to fall between and after the metric's own tags, so that the merged
    // order b, dc, host, zone differs from simply appending them.
    s.global_tags = {{"dc", "lf"}, {"zone", "z1"}};
    // The list alternates names and values. The V4 header is expected to carry only the account
    // and project entries, and V3 takes its project field from project_id.
    s.message_properties = {"tenant", "default", "sdk", "unknown", "account_id", "", "project_id", "psm"};
    s.message_size_limit = 4096;
    s.cache_tags = v4;  // both paths of the tag encoding
    MetricRegistry reg(s);
    auto [m, err] = reg.NewMetric("m", {"b", "host"});
    ASSERT_TRUE(err);
    constexpr int kSeries = 500;
    for (int i = 0; i < kSeries; ++i) {
      ASSERT_TRUE(m.WithTagValues({std::to_string(i), "h"}).Emit({IncrCounter(i)}));
    }
    CaptureSink sink;
    // The packer's clock is set apart from the send time: 123 seconds show up as 123000 ms in the
    // V4 header, while 1800 is the time of the data.
    Packer p(reg.settings(), sink, [] { return At(123); });
    p.Send(At(1800), reg.MetricsForPacking());
    ASSERT_GT(sink.packets.size(), 3u);
    // The limit is not a hard ceiling: a packet may pass it a little, and the test allows less
    // than 512 bytes more.
    for (const auto& packet : sink.packets) EXPECT_LT(packet.size(), 4096u + 512u);
    auto rows = Decode(sink.packets);
    ASSERT_EQ(rows.size(), size_t(kSeries));
    // With exactly 500 rows and no number seen twice, each series must have arrived once, so
    // nothing was lost or repeated where packets were split.
    std::vector<bool> seen(kSeries);
    for (const auto& r : rows) {
      ASSERT_EQ(r.tags.size(), 4u);
      // Only the key is really compared, since the value is taken from the row itself. The value
      // is checked below, where it must equal the counter.
      EXPECT_EQ(r.tags[0], (std::pair<std::string, std::string>{"b", r.tags[0].second}));
      EXPECT_EQ(r.tags[1], (std::pair<std::string, std::string>{"dc", "lf"}));
      EXPECT_EQ(r.tags[2], (std::pair<std::string, std::string>{"host", "h"}));
      EXPECT_EQ(r.tags[3], (std::pair<std::string, std::string>{"zone", "z1"}));
      const int i = std::stoi(r.tags[0].second);
      EXPECT_EQ(r.values, std::vector<double>{double(i)});
      EXPECT_FALSE(seen[size_t(i)]);
      seen[size_t(i)] = true;
    }
    auto msg = metrics_codec::decoded::DecodeMessage(sink.packets[0]);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->flags, kMetricFlags);
    if (v4) {
      EXPECT_EQ(msg->client_ms, 123000);
      EXPECT_EQ(msg->header_tags, (std::vector<std::string>{"account_id", "", "project_id", "psm"}));
    } else {
      EXPECT_EQ(msg->timestamp_s, 1800);
      EXPECT_EQ(msg->project, "psm");
    }
    EXPECT_EQ(p.stats().series, uint64_t(kSeries));
    EXPECT_EQ(p.stats().packets, sink.packets.size());
  }
}

// Plain digits are used from 0.0001 up to large numbers such as 100000, and an exponent beyond
// that: 0.00001 becomes 1e-05, with at least two digits in the exponent, and 1e21 becomes 1e+21.
// Whole numbers have no decimal point.
TEST(Packing, ShortestDecimalBounds) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"}, {10, "10"}, {0.5, "0.5"}, {-2.25, "-2.25"}, {100000, "100000"},
               {1e21, "1e+21"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {123.456, "123.456"}};
  for (const auto& c : cases) EXPECT_EQ(ShortestDecimal(c.v), c.text);
}

}  // namespace
}  // namespace qarn::metrics_sdk
