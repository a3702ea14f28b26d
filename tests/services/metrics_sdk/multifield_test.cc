// Multi-field metrics: creation checks, emission into defined fields only,
// and the packing of a series into one block, read back with the
// independent decoder in both codec versions.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/metrics_sdk/metric.h"
#include "services/metrics_sdk/packer.h"
#include "services/metrics_sdk_log/logger.h"
#include "sdk_test_util.h"

namespace qarn::metrics_sdk {
namespace {

using testing::At;
using testing::CaptureSink;
using testing::Decode;
using testing::Row;
namespace log = metrics_sdk_log;

// The SDK's plain notices, kept apart by level: error level and below it.
class LevelCapture {
 public:
  // state_ is built by its member initializer before this body runs, so both sinks can copy the
  // shared pointer. The copies keep the buffers alive for as long as a sink exists, even past this
  // object.
  LevelCapture() {
    log::SetStructured(false);
    // Debug level lets the notices below error level reach the first sink too, so an empty low()
    // means that nothing was written and not that it was filtered out.
    log::SetLevel(log::kDebug);
    log::SetPlainSinks([s = state_](std::string_view t) { s->Add(s->low, t); },
                       [s = state_](std::string_view t) { s->Add(s->error, t); });
  }
  // The sinks are process-wide, so they are taken down here. Captures must therefore not overlap:
  // a second one would replace the sinks of the first, and the end of either would remove them.
  ~LevelCapture() {
    log::SetLevel(log::kInfo);
    log::SetPlainSinks(nullptr, nullptr);
  }
  std::string error() const { return state_->Get(state_->error); }
  std::string low() const { return state_->Get(state_->low); }

 private:
  // One mutex guards both strings. Add takes the target by reference, so the two sinks share the
  // same locked path.
  struct State {
    std::mutex mu;
    std::string low, error;
    void Add(std::string& to, std::string_view t) {
      std::lock_guard lock(mu);
      to.append(t);
    }
    // Returns a copy made under the lock, so the caller can compare it while a sink is still
    // appending.
    std::string Get(const std::string& from) {
      std::lock_guard lock(mu);
      return from;
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

ClientSettings Settings(bool v4) {
  ClientSettings s;
  s.prefix = "svc";
  s.shard_count = 2;
  s.codec_v4 = v4;
  return s;
}

// Sink and packer are new on every call, so whatever carries over between two calls, such as
// counter totals, lives in the registry's series. The tests step t by 30 s, and a first pack also
// divides rates by 30, whether t is 60 or 1800.
std::vector<Row> PackAt(MetricRegistry& reg, int64_t t) {
  CaptureSink sink;
  Packer p(reg.settings(), sink);
  p.Send(At(t), reg.MetricsForPacking());
  return Decode(sink.packets);
}

// counter "calls", rate counter "calls.rate", store "inflight", timer "lat",
// histogram "size" with bounds 0, 10, 100.
std::pair<Metric, Status> NewRpcMetric(MetricRegistry& reg) {
  // The histogram bounds are passed out of order on purpose: the columns must still come out
  // ascending, as b-0, b-10, b-100.
  return reg.NewMetricWithOps("rpc", {"k"},
                              {DefineField("calls", Kind::kCounter), DefineField("calls.rate", Kind::kRateCounter),
                               DefineField("inflight", Kind::kStore), DefineField("lat", Kind::kTimer),
                               DefineField("size", Kind::kHistogram, {100, 0, 10})});
}

// Columns follow the order in which the fields were defined: one each for counter, rate counter
// and store, ten for the timer, then three buckets, sum and count for the histogram, 18 in all.
// The indexes checked below are positions in this list.
const std::vector<std::string> kRpcColumns = {
    "calls",         "calls.rate",    "inflight",       "lat:min",        "lat:max",         "lat:avg",
    "lat:sum",       "lat:counter",   "lat:pct50",      "lat:pct90",      "lat:pct95",       "lat:pct99",
    "lat:pct999",    "hist:size:b-0", "hist:size:b-10", "hist:size:b-100", "hist:size:sum",  "hist:size:count"};

class MultiField : public ::testing::TestWithParam<bool> {};

TEST_P(MultiField, EverySeriesPacksIntoOneBlockOfItsFields) {
  const bool v4 = GetParam();
  MetricRegistry reg(Settings(v4));
  auto [m, err] = NewRpcMetric(reg);
  ASSERT_TRUE(err) << err.error().what();
  Emitter a = m.WithTagValues({"a"});
  // A meter feeds the counter field and the "<suffix>.rate" field.
  ASSERT_TRUE(a.Emit({IncrCounter(2, "calls"), IncrMeter(3, "calls"), Store(7, "inflight")}));
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(a.Emit1(Observe(i, "lat")));
  ASSERT_TRUE(a.Emit({Stat(5, "size"), Stat(50, "size"), Statf(500, "size")}));
  ASSERT_TRUE(m.WithTagValues({"b"}).Emit({IncrCounter(1, "calls"), Incr(60, "calls.rate"), Store(1, "inflight"),
                                           Observe(4, "lat"), Stat(10, "size")}));

  auto rows = PackAt(reg, 1800);
  ASSERT_EQ(rows.size(), 2u);
  // Rows are looked up by tag value, so the test doesn't depend on the order in which the series
  // are packed.
  std::map<std::string, Row> by_tag;
  for (const auto& r : rows) by_tag[r.tags.at(0).second] = r;
  for (const auto& [tag, r] : by_tag) {
    EXPECT_EQ(r.name, "svc.rpc") << tag;
    EXPECT_EQ(r.type, 7) << tag;
    EXPECT_EQ(r.fields, kRpcColumns) << tag;
    // Each column carries its field's kind.
    std::vector<int> kinds = {3, 2, 1};
    // Ten timer columns, then five histogram columns (three buckets, sum, count).
    kinds.insert(kinds.end(), 10, 5);
    kinds.insert(kinds.end(), 5, 6);
    EXPECT_EQ(r.value_types, kinds) << tag;
  }
  // Series a: calls is 2 + 3 = 5, while the rate holds only the meter's 3 over 30 s. The samples 1
  // to 10 give average 5.5, sum 55 and a pct50 of 6, an actual sample and not an interpolated 5.5.
  // Values 5, 50 and 500 land one in each bucket, since a bucket is named by its lower bound and
  // is not cumulative.
  const std::vector<double> want_a = {5, 3.0 / 30, 7, 1, 10, 5.5, 55, 10, 6, 10, 10, 10, 10, 1, 1, 1, 555, 3};
  // Series b: the rate is 60 / 30 = 2, and a single sample of 4 fills every timer statistic with 4
  // except the count, 1. Stat(10) counts in b-10 and not in b-0, so a lower bound belongs to its
  // own bucket.
  const std::vector<double> want_b = {1, 2, 1, 4, 4, 4, 4, 1, 4, 4, 4, 4, 4, 0, 1, 0, 10, 1};
  EXPECT_EQ(by_tag["a"].values, want_a);
  EXPECT_EQ(by_tag["b"].values, want_b);
  // A full measurement in version 4 still lists its column indexes, 0 to 17; in version 3 the
  // decoded list is empty.
  std::vector<int32_t> all(kRpcColumns.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = int32_t(i);
  EXPECT_EQ(by_tag["a"].field_indexes, v4 ? all : std::vector<int32_t>{});

  // An interval without stores, samples or histogram values: the counter
  // keeps its total and the rate falls to 0.
  LevelCapture notices;
  // The capture above starts only now, so it holds the notices of this second pack alone.
  rows = PackAt(reg, 1830);
  if (v4) {
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
      // Only calls and calls.rate have something to report, so the measurement names columns 0 and
      // 1 and leaves out the other 16.
      EXPECT_EQ(r.field_indexes, (std::vector<int32_t>{0, 1}));
      EXPECT_EQ(r.values, (std::vector<double>{r.tags[0].second == "a" ? 5.0 : 1.0, 0}));
    }
    EXPECT_EQ(notices.error(), "");
  } else {
    // Version 3 carries no column list: a measurement must fill every column.
    EXPECT_TRUE(rows.empty());
    // The numbers are the values at hand and the columns of the block: 2 of 18.
    EXPECT_NE(notices.error().find("failed to pack metric svc.rpc: field_count_not_match, 2, 18"), std::string::npos)
        << notices.error();
  }
}

TEST_P(MultiField, DeltaCounterFieldAndMeterWithoutRateField) {
  MetricRegistry reg(Settings(GetParam()));
  auto [m, err] = reg.NewMetricWithOps("jobs", {}, {DefineField("done", Kind::kCounter), DefineField("d", Kind::kDeltaCounter)});
  ASSERT_TRUE(err) << err.error().what();
  // Without a "done.rate" field the meter's rate part is not reported, and
  // the series still packs.
  ASSERT_TRUE(m.WithTagValues({}).Emit({IncrMeter(4, "done"), Add(30, "d")}));
  auto rows = PackAt(reg, 60);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fields, (std::vector<std::string>{"done", "d:delta", "d:rate", "d:counter"}));
  // A delta counter fills three columns: the interval's sum 30, its rate 30 / 30 = 1 and the
  // running total 30.
  EXPECT_EQ(rows[0].values, (std::vector<double>{4, 30, 1, 30}));
  ASSERT_TRUE(m.WithTagValues({}).Emit({Addf(15, "d")}));
  rows = PackAt(reg, 90);
  ASSERT_EQ(rows.size(), 1u);
  // The delta restarts at 15 and the rate is 15 / 30 = 0.5, while the total grows to 30 + 15 = 45.
  // The counter done repeats its 4 without a new emission, so all four columns are filled and
  // version 3 can pack the row as well.
  EXPECT_EQ(rows[0].values, (std::vector<double>{4, 15, 0.5, 45}));
}

INSTANTIATE_TEST_SUITE_P(Codec, MultiField, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("V4") : std::string("V3"); });

TEST(MultiFieldEmit, ValuesOutsideTheFieldsAreRefused) {
  MetricRegistry reg(Settings(true));
  // The histogram has no bounds. Creation accepts that; the refusal comes only when a value is
  // emitted into it, as the last case shows.
  auto [m, err] = reg.NewMetricWithOps(
      "mf", {}, {DefineField("c", Kind::kCounter), DefineField("h", Kind::kHistogram), DefineField("s", Kind::kStore)});
  ASSERT_TRUE(err) << err.error().what();
  const std::string fields = "[{c counter} {h histogram} {s store}]";
  struct Case {
    Value value;
    std::string error;
    bool logged;  // also written at error level
  } cases[] = {
      {Store(1, "c"), "not found this Field (c, store) in the fields: " + fields, true},
      {IncrCounter(1, "nope"), "not found this Field (nope, counter) in the fields: " + fields, true},
      {IncrMeter(1, "s"), "not found this Field (s, meter) in the fields: " + fields, true},
      {Observe(1), "not found this Field (, timer) in the fields: " + fields, true},
      {Stat(1, "h"), "empty bucket array of metric: svc.mf. It will ignore this value", false},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the notices of earlier cases out of the comparison.
    LevelCapture notices;
    Status s = m.WithTagValues({}).Emit1(c.value);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().what(), c.error);
    // substr(10) cuts the leading "not found ", ten characters, because the notice spells it "NOT
    // found" behind its own prefix; the rest of the two texts is the same.
    EXPECT_EQ(notices.error(), c.logged ? "[Metrics(v4)] NOT found " + c.error.substr(10) + "\n" : "") << c.error;
    EXPECT_EQ(notices.low(), "");
  }
  // The defined fields still work beside the refusals, and the refused
  // values leave nothing behind.
  ASSERT_TRUE(m.WithTagValues({}).Emit({IncrCounter(2, "c"), Store(3, "s")}));
  auto rows = PackAt(reg, 60);
  ASSERT_EQ(rows.size(), 1u);
  // The store has index 3 because the histogram without bounds still takes two columns, sum and
  // count, at 1 and 2.
  EXPECT_EQ(rows[0].field_indexes, (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(rows[0].values, (std::vector<double>{2, 3}));
}

TEST(MultiFieldPack, AnAggregateOutsideTheFieldsStopsOnlyItsSeries) {
  MetricRegistry reg(Settings(true));
  auto [m, err] = reg.NewMetricWithOps("mf", {"k"}, {DefineField("c", Kind::kCounter), DefineField("s", Kind::kStore)});
  ASSERT_TRUE(err);
  Emitter bad = m.WithTagValues({"bad"});
  ASSERT_TRUE(bad.Emit({IncrCounter(1, "c"), Store(2, "s")}));
  ASSERT_TRUE(m.WithTagValues({"good"}).Emit({IncrCounter(3, "c")}));
  // No emission can make such an aggregate; the packer must still not trust
  // the field it names.
  for (Aggregate* a = bad.series()->aggregates(); a; a = a->next) {
    // The metric has only the fields 0 and 1, so 7 points past the end. The store of the same
    // series stays valid, which shows that one bad aggregate holds back the whole series.
    if (a->kind == Kind::kCounter) a->field = 7;
  }
  LevelCapture notices;
  auto rows = PackAt(reg, 60);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tags.at(0).second, "good");
  EXPECT_EQ(rows[0].values, std::vector<double>{3});
  EXPECT_EQ(notices.error(),
            "[Metrics(v4)] metric svc.mf is a user-defined multi-field metric, but found undefined metric with suffix c "
            "of type counter,\n");

  // Nothing of the stopped series was taken.
  for (Aggregate* a = bad.series()->aggregates(); a; a = a->next) {
    // Back to the index of c, the first field defined, so that the series can be packed again.
    if (a->kind == Kind::kCounter) a->field = 0;
  }
  rows = PackAt(reg, 90);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    if (r.tags.at(0).second == "bad") {
      // The store's 2 is the telling value: a store that has been packed is not sent again without
      // a new emission, so seeing it here proves that the failed pass did not consume it. The
      // series "good" shows up again through its counter total.
      EXPECT_EQ(r.values, (std::vector<double>{1, 2}));
    }
  }
}

TEST(MultiFieldCreation, RefusalsAndTheirTexts) {
  ClientSettings s = Settings(true);
  s.max_fields_per_metric = 3;
  MetricRegistry reg(s);
  // With 1020 bounds the histogram takes 1022 columns. A delta counter adds three, and 1025 is
  // refused; the two stores of the last creation make 1024, which is accepted.
  std::vector<double> many_bounds(1020);
  for (size_t i = 0; i < many_bounds.size(); ++i) many_bounds[i] = double(i);
  struct Case {
    std::vector<MetricOption> options;
    std::string error;
  } cases[] = {
      {{DefineField("a", Kind::kCounter), DefineField("a", Kind::kStore)}, "duplicate field: a"},
      {{DefineField("bad name", Kind::kCounter)}, "invalid field name: bad name"},
      {{DefineField("", Kind::kCounter)}, "invalid field name: "},
      {{DefineField("m", Kind::kMeter)}, "wrong metric type of field m: meter"},
      {{DefineField("x", Kind::kMultiFields)}, "wrong metric type of field x: multi_fields"},
      {{DefineField("a", Kind::kStore), DefineField("b", Kind::kStore), DefineField("c", Kind::kStore),
        DefineField("d", Kind::kStore)},
       "too many fields: 4, the limit per metric is 3"},
      // 1020 buckets, sum and count, and two more columns: past a block's limit.
      {{DefineField("h", Kind::kHistogram, many_bounds), DefineField("t", Kind::kDeltaCounter)}, "too_many_fields"},
  };
  for (const auto& c : cases) {
    // All cases use the same registry and the same name, so a refused creation that had registered
    // "m" would disturb the ones after it. The Metric returned beside the error must stay usable,
    // since a caller may emit through it without having checked the status.
    auto [m, err] = reg.NewMetricWithOps("m", {}, c.options);
    ASSERT_FALSE(err) << c.error;
    EXPECT_EQ(err.error().what(), c.error);
    EXPECT_TRUE(m.WithTagValues({}).Emit({IncrCounter(1, "a")}));  // dropped quietly
  }
  // The name was never taken, and the limit admits exactly the limit.
  auto [m, err] = reg.NewMetricWithOps(
      "m", {}, {DefineField("a", Kind::kStore), DefineField("b", Kind::kStore), DefineField("h", Kind::kHistogram, many_bounds)});
  // Three fields meet max_fields_per_metric exactly.
  EXPECT_TRUE(err) << err.error().what();
}

}  // namespace
}  // namespace qarn::metrics_sdk
