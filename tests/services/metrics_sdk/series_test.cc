#include "services/metrics_sdk/series.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qarn::metrics_sdk {
namespace {

std::shared_ptr<MetricCore> Core() {
  auto core = std::make_shared<MetricCore>();
  core->name = "svc.m";
  core->timer.streaming_summary = true;  // a timer that owns a summary
  core->has_histogram = true;
  core->histogram_bounds = {0, 10};
  return core;
}

// (suffix, kind) of every aggregate of the series.
std::map<std::pair<std::string, Kind>, int> Aggregates(const Series& s) {
  std::map<std::pair<std::string, Kind>, int> out;
  for (Aggregate* a = s.aggregates(); a; a = a->next) ++out[{*a->suffix, a->kind}];
  return out;
}

// Every kind makes the aggregate of its type, and the series frees each as
// that type (the sanitizers see a mismatched delete or the leak of what the
// timer, histogram and meter own).
TEST(SeriesTest, EveryKindMakesAndFreesItsOwnAggregate) {
  auto series = std::make_unique<Series>(Core(), std::span<const std::string_view>(), 0);
  for (const Value& v : {Store(1, "s"), Incr(2, "r"), IncrCounter(3, "c"), IncrMeter(4, "m"), IncrMeter(5),
                         Observe(6, "t"), Stat(7, "h"), Add(8, "d")}) {
    ASSERT_TRUE(series->Merge(v)) << KindName(v.kind);
  }
  const std::map<std::pair<std::string, Kind>, int> want = {
      {{"s", Kind::kStore}, 1},       {{"r", Kind::kRateCounter}, 1},
      {{"c", Kind::kCounter}, 1},     {{"m", Kind::kMeter}, 1},
      {{"m.rate", Kind::kRateCounter}, 1}, {{"m", Kind::kCounter}, 1},
      {{"", Kind::kMeter}, 1},        {{"rate", Kind::kRateCounter}, 1},
      {{"", Kind::kCounter}, 1},      {{"t", Kind::kTimer}, 1},
      {{"h", Kind::kHistogram}, 1},   {{"d", Kind::kDeltaCounter}, 1},
  };
  EXPECT_EQ(Aggregates(*series), want);
  const size_t base = Series(Core(), {}, 0).MemoryEstimate();
  EXPECT_GE(series->MemoryEstimate(), base + sizeof(StoreAggregate) + 6 * sizeof(SumAggregate) +
                                          2 * sizeof(MeterAggregate) + sizeof(TimerAggregate) +
                                          sizeof(HistogramAggregate));
  series.reset();
}

// A meter of a multi-field metric without a rate field keeps its rate part
// to itself; it goes with the meter.
TEST(SeriesTest, MultiFieldMeterWithoutRateFieldFreesItsRatePart) {
  auto core = Core();
  core->fields.push_back({"hits", Kind::kCounter, {}, 0, 1});
  core->columns.push_back({"hits", int8_t(Kind::kCounter)});
  Series series(core, {}, 0);
  ASSERT_TRUE(series.Merge(IncrMeter(2, "hits")));
  const std::map<std::pair<std::string, Kind>, int> want = {{{"hits", Kind::kMeter}, 1}, {{"hits", Kind::kCounter}, 1}};
  EXPECT_EQ(Aggregates(series), want);
  EXPECT_EQ(series.Merge(Store(1, "other")).error().what(), "not found this Field (other, store) in the fields: [{hits counter}]");
}

}  // namespace
}  // namespace qarn::metrics_sdk
