/*
 * Pins the text form of numbers and the byte layout of a metric record. The number tests append a
 * value to a string and compare the text as well as the size that is computed separately. The
 * record tests do the same with whole entities built by Sample, then decode the bytes again to
 * compare the fields as a reader gets them.
 */
#include "services/metrics/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent_reader.h"
#include "services/metrics/value_text.h"
#include "support/testutil.h"

namespace qarn::metrics {
namespace {

using qarn::testing::Hex;

// Digits past the fifth are cut, not rounded: 1.999999 gives 1.99999. NaN, infinity and values
// beyond int64_t give 0, but -2^63 is exact as a double and still in range, so it prints in full.
TEST(ValueTextTest, FiveTruncatedFractionDigitsWithoutTrailingZeros) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {3, "3"},
      {1.5, "1.5"},
      {0.00001, "0.00001"},
      {2.0000001, "2"},
      {-0.25, "-0.25"},
      {1e19, "0"},
      {-1e19, "0"},
      {2.5, "2.5"},
      {100, "100"},
      {0.125, "0.125"},
      {-3.75, "-3.75"},
      {1.999999, "1.99999"},
      {1.05, "1.05"},
      {0, "0"},
      {-0.0, "0"},
      {9223372036854775807.0, "0"},  // rounds to 2^63: out of range
      {-9223372036854775808.0, "-9223372036854775808"},
      {std::nan(""), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {123456789.5, "123456789.5"},
      {-7, "-7"},
  };
  for (const auto& c : cases) {
    // The leading x shows that the text is appended and that the size counts the appended part
    // alone.
    std::string out = "x";
    AppendFloat64(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.want) << c.in;
    EXPECT_EQ(FloatStrSize(c.in), std::string(c.want).size()) << c.in;
  }
}

TEST(ValueTextTest, Int64) {
  // The minimum has no positive counterpart in int64_t, so a formatter that negates first would
  // overflow on it.
  for (int64_t v : {int64_t(0), int64_t(7), int64_t(-42), std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min()}) {
    std::string out;
    AppendInt64(out, v);
    EXPECT_EQ(out, std::to_string(v));
    EXPECT_EQ(Int64StrSize(v), out.size());
  }
}

MetricEntity Sample(std::string prefix, std::string name, double v, std::string tags, int64_t ts = 0,
                    int32_t mt = kCounter) {
  MetricEntity e;
  e.mt = mt;
  e.prefix = std::move(prefix);
  e.name = std::move(name);
  e.v = v;
  e.ts = ts;
  e.tt = std::make_shared<CachedTags>(CachedTags{std::move(tags)});
  return e;
}

TEST(RecordTest, ExactBytesOfACounterRecord) {
  std::string out;
  AppendTo(out, Sample("svc", "req", 1, "a=1"));
  // Framing takes 3 bytes for the array and 3 for each of six strings, 21 in all; the text adds 4
  // + 7 + 7 + 1 + 3 + 0 = 22, hence 43.
  EXPECT_EQ(Hex(AsBytes(out)),
            "dc0006"
            "da0004" + Hex(AsBytes("emit")) +
            "da0007" + Hex(AsBytes("counter")) +
            "da0007" + Hex(AsBytes("svc.req")) +
            "da0001" + Hex(AsBytes("1")) +
            "da0003" + Hex(AsBytes("a=1")) +
            "da0000");
  EXPECT_EQ(out.size(), 43u);

  std::string bare;
  // Without a prefix its dot goes too: 43 less the 4 bytes of "svc." is 39.
  AppendTo(bare, Sample("", "req", 1, "a=1"));
  EXPECT_EQ(bare.size(), 39u);
  auto recs = testing::Records(AsBytes(bare));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (testing::Record{"emit", "counter", "req", "1", "a=1", ""}));
}

// Covers the fields that fall back: null tags and a negative timestamp become empty strings, type
// 99 becomes "unknown". The 302-byte name needs both bytes of its length.
TEST(RecordTest, SizeIsKnownBeforeWritingAndMsgpackReadsEveryField) {
  MetricEntity no_tags = Sample("p", "n", 1, "");
  no_tags.tt = nullptr;
  struct Case {
    MetricEntity e;
    testing::Record want;
  } cases[] = {
      {Sample("svc", "lat", 12.5, "a=1|b=2", 1700000000, kTimer),
       {"emit", "timer", "svc.lat", "12.5", "a=1|b=2", "1700000000"}},
      {Sample("", "x", -3.75, "", -5, kTsStore), {"emit", "ts_store", "x", "-3.75", "", ""}},
      {Sample("a.b", "m", 0.00001, "k=v", 0, 99), {"emit", "unknown", "a.b.m", "0.00001", "k=v", ""}},
      {Sample("p", std::string(300, 'n'), 1e6, "t=1", 0, kMeter),
       {"emit", "meter", "p." + std::string(300, 'n'), "1000000", "t=1", ""}},
      {no_tags, {"emit", "counter", "p.n", "1", "", ""}},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTo(out, c.e);
    EXPECT_EQ(out.size(), MarshalSize(c.e)) << c.e.name;
    auto recs = testing::Records(AsBytes(out));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], c.want);
  }
}

}  // namespace
}  // namespace qarn::metrics
