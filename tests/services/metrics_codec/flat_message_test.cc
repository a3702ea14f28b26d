/*
 * Tests the message builder in both codec versions through the bytes it produces. The smallest
 * messages are compared at byte level, and larger ones are read back by the decoder and compared
 * with the input. A builder is configured, told a metric, given measurements under it and encoded,
 * then cleared for the next cycle or recycled into a pool. The helpers report a failure without
 * stopping the test, so callers go on with whatever they return. Later tests cover tag order,
 * header properties, errors, limits, merging and reuse.
 */
#include "services/metrics_codec/flat_message.h"

#include <algorithm>
#include <bit>
#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "services/metrics_codec/decoder.h"

namespace qarn::metrics_codec {
namespace {

using std::chrono::seconds;
using std::chrono::milliseconds;

// A whole number of seconds, so a time stored in seconds reads back equal to it.
const Time kT0 = Time{seconds(1700000000)};

// The two arguments AppendMeasurement needs for its tags. Both come from one tag list, since the
// decoder refuses a stored hash that does not fit the tags beside it.
struct EncodedTagList {
  int32_t hash;
  Bytes bytes;
};
EncodedTagList Enc(const Tags& tags) {
  EncodedTagList e{int32_t(HashTags(tags)), {}};
  EXPECT_TRUE(EncodeTags(e.bytes, tags));
  return e;
}

// Encode appends to its argument, so starting from an empty buffer yields this message alone.
Bytes EncodeAll(FlatMessage& m) {
  Bytes out;
  auto st = m.Encode(out);
  EXPECT_TRUE(st) << st.error().message;
  return out;
}

// A failed decode gives an empty message, because there is no value to take from the result.
// Callers that index into blocks assert the block count first.
decoded::Message Decode(const Bytes& b) {
  auto r = decoded::DecodeMessage(b);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : decoded::Message{};
}

std::unique_ptr<FlatMessage> New(CodecVersion v, std::vector<FlatMessage::Option> opts = {}) {
  return NewFlatMessage(v, opts);
}

// The smallest message: metric "m" of type 0 without fields, one measurement
// {a=b} with the value 1.0, written out byte by byte.
TEST(FlatMessage, SmallestMessageBytesV3) {
  auto m = New(CodecVersion::kV3);
  ASSERT_TRUE(m->SetTimestamp(kT0));
  ASSERT_TRUE(m->AppendMetric("m", 0, {}, kT0));
  const auto tags = Enc({{"a", "b"}});
  const double v[] = {1.0};
  ASSERT_TRUE(m->AppendMeasurement(tags.hash, tags.bytes, {}, v));
  // The header takes 38 bytes up to the tenant, 4 + 7 for "default" and 4 for each of three empty
  // strings, which makes 61. The block takes 17 bytes up to the name, 1 for "m", 4 for the field
  // count, 18 for the tag hash and tags, and 16 for the value count, the value's size and the
  // value, which makes 56.
  EXPECT_EQ(m->Size(), 61u + 56u);
  const Bytes out = EncodeAll(*m);

  Bytes want = {0x32, 0x73, 0x63, 0x69, 0x72, 0x74, 0x65, 0x6D, 3};
  AppendU32Le(want, 61);    // body offset
  AppendU32Le(want, 56);    // body length
  want.push_back(0);        // compress mode
  AppendU32Le(want, 0);     // compressed length
  AppendU64Le(want, 1700000000);
  AppendU32Le(want, 3);     // flags
  AppendU32Le(want, 1);     // metric blocks
  AppendU32Le(want, 7);
  Append(want, AsBytes("default"));
  AppendU32Le(want, 0);     // account
  AppendU32Le(want, 0);     // project
  AppendU32Le(want, 0);     // sdk version
  ASSERT_EQ(want.size(), 61u);
  // The block length counts its own four bytes, so with a single block it equals the body length.
  AppendU32Le(want, 56);    // block length
  AppendU32Le(want, 1);     // measurements
  want.push_back(0);        // type
  AppendU32Le(want, 0xE80C2F78u);  // FNV-1a("m")
  AppendU32Le(want, 1);
  want.push_back('m');
  AppendU32Le(want, 0);     // fields
  AppendU32Le(want, 0x4D2505CAu);  // FNV-1a("ab")
  // The count is of strings, not pairs, so one tag gives 2.
  AppendU32Le(want, 2);
  AppendU32Le(want, 1);
  want.push_back('a');
  AppendU32Le(want, 1);
  want.push_back('b');
  // A value count comes first, then a size in bytes ahead of the value itself.
  AppendU32Le(want, 1);
  AppendU32Le(want, 8);
  // The bits of 1.0 as a double: sign 0, biased exponent 0x3FF and a zero fraction.
  AppendU64Le(want, 0x3FF0000000000000ull);
  EXPECT_EQ(out, want);
}

TEST(FlatMessage, SmallestMessageV4) {
  auto m = New(CodecVersion::kV4);
  ASSERT_TRUE(m->SetClientTimestamp(kT0 + milliseconds(123)));
  ASSERT_TRUE(m->SetGatewayTimestamp(kT0 + milliseconds(456)));
  ASSERT_TRUE(m->AppendMetric("m", 0, {}, kT0));
  const auto tags = Enc({{"a", "b"}});
  const double v[] = {1.0};
  ASSERT_TRUE(m->AppendMeasurement(tags.hash, tags.bytes, {}, v));
  const Bytes out = EncodeAll(*m);
  // 58 fixed bytes, "default", and the empty tag list's count.
  const size_t header = 58 + 7 + 4;
  // The 68 bytes are the 56 of the same block in version 3, plus 8 for the block time and 4 for
  // the count of field indexes, which is written even when there are none.
  ASSERT_EQ(out.size(), header + 68);
  EXPECT_EQ(m->Size(), out.size());
  EXPECT_EQ(out[8], 4);
  EXPECT_EQ(LoadU32Le(&out[9]), header);
  EXPECT_EQ(LoadU32Le(&out[13]), 68u);
  EXPECT_EQ(LoadU32Le(&out[18]), 68u);  // uncompressed length equals the body length
  // The two header times keep their milliseconds, unlike the block time checked at the end.
  EXPECT_EQ(LoadU64Le(&out[22]), 1700000000123ull);
  EXPECT_EQ(LoadU64Le(&out[30]), 1700000000456ull);
  EXPECT_EQ(LoadU32Le(&out[38]), 3u);
  EXPECT_EQ(LoadU32Le(&out[42]), 1u);
  EXPECT_EQ(LoadU32Le(&out[46]), 1u);
  EXPECT_EQ(LoadU32Le(&out[header]), 68u);
  EXPECT_EQ(LoadU64Le(&out[header + 13]), 1700000000ull);  // block time, seconds
}

// ---------------------------------------------------------------------------
// Whole messages, read back by the independent decoder.

struct In {
  std::string name;
  MType type;
  std::vector<Field> fields;
  int64_t t_offset;  // seconds after kT0
  Tags tags;
  bool raw;          // AppendRawMeasurement (unsorted) instead of AppendMeasurement
  // Only version 4 carries these, so for version 3 the test expects an empty list back.
  std::vector<int32_t> idx;
  std::vector<double> values;
};

// What one measurement should read back as, in a comparable form.
using Flat = std::tuple<std::string, int, std::vector<std::string>, int64_t, Tags,
                        std::vector<int32_t>, std::vector<double>>;

struct RoundTrip {
  const char* what;
  CodecVersion version;
  bool merge;
  // Keys and values alternate. The test looks only at the first entry to decide whether dc and
  // host are set, so a case that sets them has to start with "dc".
  std::vector<std::string> properties;
  std::vector<In> input;
  std::vector<Tags> want_tags;  // per input, after dc/host and sorting
  // Without merging, a run of inputs with the same metric header makes one block. With merging,
  // inputs that are not next to each other can share one as well.
  size_t want_blocks;
};

// Turns the blocks into one sorted row per measurement, so that the comparison does not depend on
// block order, which merging may change. Version 3 blocks have no time of their own, so 0 is used
// in its place both here and in the expected rows.
std::vector<Flat> Flatten(const decoded::Message& m) {
  std::vector<Flat> out;
  for (const auto& b : m.blocks) {
    std::vector<std::string> fields;
    for (const auto& f : b.fields) fields.push_back(f.name);
    for (const auto& meas : b.measurements) {
      Tags tags;
      for (const auto& [k, v] : meas.tags) tags.push_back({k, v});
      out.emplace_back(b.name, b.type, fields, m.version == 4 ? b.timestamp_s : 0, tags,
                       meas.field_indexes, meas.values);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FlatMessage, RoundTripThroughDecoder) {
  const Field f1{"count", 1}, f2{"sum", 2}, f3{"max", 2};
  const std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // In the version 4 merging case six inputs make five blocks: the first and third agree in name,
  // type, fields and second, and each other input differs from the rest in one of these. With
  // encoded tags, version 3 puts dc and host at the end (z, dc, host), while version 4 sorts the
  // whole list (a, dc, host, zz). A raw list is sorted in both versions. A tag the caller named dc
  // wins over the message's own dc.
  const RoundTrip cases[] = {
      {"v3 plain, several blocks", CodecVersion::kV3, false, {},
       {{"a.b", 0, {}, 0, {{"k", "v"}}, false, {}, {1.5}},
        {"a.b", 0, {}, 0, {{"k", "w"}}, false, {}, {-2}},
        {"c", 2, {f1, f2}, 0, {}, false, {}, {1, 2}}},
       {{{"k", "v"}}, {{"k", "w"}}, {}}, 2},
      {"v4 plain with field indexes", CodecVersion::kV4, false, {},
       {{"lat", 6, {f1, f2, f3}, 3, {{"x", "1"}}, false, {0, 2}, {4, 9}},
        {"lat", 6, {f1, f2, f3}, 3, {{"x", "2"}}, false, {}, {4, 9, 1}}},
       {{{"x", "1"}}, {{"x", "2"}}}, 1},
      {"v3 multi-field types with their value counts", CodecVersion::kV3, false, {},
       {{"t5", 5, {}, 0, {}, false, {}, ten},
        {"t7", 7, {f1, f2}, 0, {}, false, {}, {1, 2}},
        {"t8", 8, {}, 0, {}, false, {}, {1, 2, 3}}},
       {{}, {}, {}}, 3},
      {"v3 dc and host join encoded tags", CodecVersion::kV3, false,
       {"dc", "dc1", "host", "h1"},
       {{"m", 0, {}, 0, {{"z", "1"}}, false, {}, {1}},
        {"m", 0, {}, 0, {}, false, {}, {2}},
        {"m", 0, {}, 0, {{"b", "2"}, {"a", "1"}}, true, {}, {3}}},
       {{{"z", "1"}, {"dc", "dc1"}, {"host", "h1"}},
        {{"dc", "dc1"}, {"host", "h1"}},
        {{"a", "1"}, {"b", "2"}, {"dc", "dc1"}, {"host", "h1"}}}, 1},
      {"v4 dc and host sorted into encoded tags", CodecVersion::kV4, false,
       {"dc", "dc1", "host", "h1"},
       {{"m", 0, {}, 0, {{"zz", "1"}, {"a", "0"}}, false, {}, {1}},
        {"m", 0, {}, 0, {{"dc", "own"}, {"b", "2"}}, true, {}, {2}}},
       {{{"a", "0"}, {"dc", "dc1"}, {"host", "h1"}, {"zz", "1"}},
        {{"b", "2"}, {"dc", "own"}, {"host", "h1"}}}, 1},
      {"v4 merging: same series at the same second share a block", CodecVersion::kV4, true, {},
       {{"a", 0, {}, 0, {{"k", "1"}}, false, {}, {1}},
        {"b", 0, {}, 0, {{"k", "1"}}, false, {}, {2}},
        {"a", 0, {}, 0, {{"k", "2"}}, false, {}, {3}},
        {"a", 0, {}, 1, {{"k", "1"}}, false, {}, {4}},
        {"a", 1, {}, 0, {{"k", "1"}}, false, {}, {5}},
        {"a", 0, {f1}, 0, {{"k", "1"}}, false, {0}, {6}}},
       {{{"k", "1"}}, {{"k", "1"}}, {{"k", "2"}}, {{"k", "1"}}, {{"k", "1"}}, {{"k", "1"}}}, 5},
      {"v3 merging", CodecVersion::kV3, true, {"tenant", "t", "sdk", "1.2", "account_id", "acc", "project_id", "p"},
       {{"a", 0, {}, 0, {}, false, {}, {1}},
        {"b", 0, {}, 0, {}, false, {}, {2}},
        {"a", 0, {}, 0, {}, false, {}, {3}}},
       {{}, {}, {}}, 2},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FlatMessage::Option> opts = {WithSeriesMergeable(c.merge)};
    if (!c.properties.empty()) opts.push_back(WithProperties(c.properties));
    auto m = New(c.version, opts);
    std::vector<Flat> want;
    for (size_t i = 0; i < c.input.size(); ++i) {
      const In& in = c.input[i];
      const Time t = kT0 + seconds(in.t_offset);
      // Without merging a caller writes the metric header once for a run
      // of measurements; with merging it names the metric every time.
      const bool same_metric = i > 0 && in.name == c.input[i - 1].name &&
                               in.type == c.input[i - 1].type && in.fields == c.input[i - 1].fields &&
                               in.t_offset == c.input[i - 1].t_offset;
      // Naming the metric again without merging would start another block, and the block counts
      // expected below would be wrong.
      if (c.merge || !same_metric) {
        ASSERT_TRUE(m->AppendMetric(in.name, in.type, in.fields, t));
      }
      Status st;
      if (in.raw) {
        // The false marks the list as unsorted, so the builder has to put it in order itself.
        st = m->AppendRawMeasurement(in.tags, false, in.idx, in.values);
      } else {
        const auto e = Enc(in.tags);
        st = m->AppendMeasurement(e.hash, e.bytes, in.idx, in.values);
      }
      ASSERT_TRUE(st) << st.error().message;
      std::vector<std::string> fields;
      for (const auto& f : in.fields) fields.push_back(f.Name);
      want.emplace_back(in.name, in.type, fields,
                        c.version == CodecVersion::kV4 ? 1700000000 + in.t_offset : 0, c.want_tags[i],
                        c.version == CodecVersion::kV4 ? in.idx : std::vector<int32_t>{}, in.values);
    }
    std::sort(want.begin(), want.end());
    // Size is read before encoding, as it must predict the exact number of bytes to come.
    const size_t size = m->Size();
    Bytes out = {0xAA};  // Encode appends after what the buffer holds
    ASSERT_TRUE(m->Encode(out));
    ASSERT_EQ(out[0], 0xAA);
    // With the marker byte gone, offsets in the buffer count from the start of the message again,
    // as the decoder expects.
    out.erase(out.begin());
    EXPECT_EQ(out.size(), size);
    const decoded::Message d = Decode(out);
    EXPECT_EQ(Flatten(d), want);
    EXPECT_EQ(d.blocks.size(), c.want_blocks);
    // The metric count is a count of blocks, not of distinct names: the version 4 merging case
    // uses two names but gives 5. The series count below goes by measurements and gives 6 for the
    // same input.
    EXPECT_EQ(d.metric_count, c.want_blocks);
    EXPECT_EQ(m->GetMetricCount(), int(c.want_blocks));
    EXPECT_EQ(m->GetSeriesCount(), int(c.input.size()));
    const bool dc_host = !c.properties.empty() && c.properties[0] == "dc";
    // Flags read 3 by default, and setting both dc and host adds 4.
    EXPECT_EQ(d.flags, dc_host ? 7 : 3);
    // Encoding twice gives the same bytes.
    EXPECT_EQ(EncodeAll(*m), out);
  }
}

// A raw tag list keeps the caller's order only when it is marked sorted and
// already carries both "dc" and "host"; one that lacks either key is sorted,
// whether or not the message has a value to add for it.
TEST(FlatMessage, RawTagsSortedUnlessMarkedAndComplete) {
  struct Case {
    const char* what;
    std::vector<std::string> properties;
    Tags tags;
    bool sorted;
    Tags want;
  };
  // The properties matter only through dc and host. In the last case both are missing from the
  // caller's tags, so they are added and land between its a and z.
  const Case cases[] = {
      {"unmarked list is sorted", {}, {{"b", "2"}, {"a", "1"}}, false, {{"a", "1"}, {"b", "2"}}},
      {"marked, no dc or host anywhere: still sorted", {}, {{"b", "2"}, {"a", "1"}}, true,
       {{"a", "1"}, {"b", "2"}}},
      {"marked, own dc but no host: sorted", {}, {{"dc", "d"}, {"b", "2"}, {"a", "1"}}, true,
       {{"a", "1"}, {"b", "2"}, {"dc", "d"}}},
      {"marked with both keys: caller's order kept", {"dc", "dc1", "host", "h1"},
       {{"host", "h"}, {"dc", "d"}, {"b", "2"}}, true, {{"host", "h"}, {"dc", "d"}, {"b", "2"}}},
      {"marked, message adds dc and host: sorted", {"dc", "dc1", "host", "h1"}, {{"z", "1"}, {"a", "0"}}, true,
       {{"a", "0"}, {"dc", "dc1"}, {"host", "h1"}, {"z", "1"}}},
  };
  for (const CodecVersion v : {CodecVersion::kV3, CodecVersion::kV4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<FlatMessage::Option> opts;
      if (!c.properties.empty()) opts.push_back(WithProperties(c.properties));
      auto m = New(v, opts);
      ASSERT_TRUE(m->AppendMetric("m", 0, {}, kT0));
      ASSERT_TRUE(m->AppendRawMeasurement(c.tags, c.sorted, {}, std::vector<double>{1}));
      const decoded::Message d = Decode(EncodeAll(*m));
      ASSERT_EQ(d.blocks.size(), 1u);
      ASSERT_EQ(d.blocks[0].measurements.size(), 1u);
      const auto& meas = d.blocks[0].measurements[0];
      Tags got;
      for (const auto& [k, val] : meas.tags) got.push_back({k, val});
      EXPECT_EQ(got, c.want);
      // The stored hash has to cover the final list, after any additions and sorting, and not the
      // list as the caller passed it.
      EXPECT_EQ(meas.tag_hash, HashTags(c.want));
    }
  }
}

TEST(FlatMessage, HeaderProperties) {
  // The account and the project each come after some other property here, yet they must end up as
  // the first and second pair of the version 4 header tags. The remaining properties keep their
  // order behind them. The sdk and tenant values have header fields of their own and stay out of
  // the list.
  const std::vector<std::string> props = {"x", "1", "account_id", "A", "y", "2", "project_id", "P",
                                          "sdk", "go-1", "tenant", "ten", "other", "o"};
  auto v4 = New(CodecVersion::kV4, {WithProperties(props)});
  auto v3 = New(CodecVersion::kV3, {WithProperties(props)});
  for (auto* m : {v4.get(), v3.get()}) {
    ASSERT_TRUE(m->AppendMetric("m", 0, {}, kT0));
    ASSERT_TRUE(m->AppendRawMeasurement({}, true, {}, std::vector<double>{1}));
  }
  const auto d4 = Decode(EncodeAll(*v4));
  EXPECT_EQ(d4.header_tags, (std::vector<std::string>{"account_id", "A", "project_id", "P", "x", "1",
                                                      "y", "2", "other", "o"}));
  EXPECT_EQ(d4.tenant, "ten");
  EXPECT_EQ(d4.sdk_version, "go-1");
  EXPECT_EQ(v4->GetProject(), "P");
  // Version 3 has no tag list in its header, so only the account, project, tenant and sdk version
  // can be read back.
  const auto d3 = Decode(EncodeAll(*v3));
  EXPECT_EQ(d3.account, "A");
  EXPECT_EQ(d3.project, "P");
  EXPECT_EQ(d3.tenant, "ten");
  EXPECT_EQ(d3.sdk_version, "go-1");
  EXPECT_EQ(v3->GetProject(), "P");

  // Placement when the list is still short: both are appended.
  auto short4 = New(CodecVersion::kV4, {WithProperties({"account_id", "A", "project_id", "P"})});
  EXPECT_EQ(short4->GetProject(), "P");
  // An account alone in the list must not be taken for a project.
  auto none4 = New(CodecVersion::kV4, {WithProperties({"account_id", "A"})});
  EXPECT_EQ(none4->GetProject(), "");
}

// Each version keeps only its own kind of timestamp. The setter of the other kind still reports
// success but stores nothing, so its getter returns the epoch.
TEST(FlatMessage, TimestampsPerVersion) {
  auto v3 = New(CodecVersion::kV3);
  // Version 3 stores whole seconds and cuts the rest off: 1999 ms becomes 1 second and is not
  // rounded up to 2.
  ASSERT_TRUE(v3->SetTimestamp(kT0 + milliseconds(1999)));
  ASSERT_TRUE(v3->SetClientTimestamp(kT0));
  EXPECT_EQ(v3->GetTimestamp(), kT0 + seconds(1));
  EXPECT_EQ(v3->GetClientTimestamp(), Time{});
  auto v4 = New(CodecVersion::kV4);
  ASSERT_TRUE(v4->SetTimestamp(kT0));
  ASSERT_TRUE(v4->SetClientTimestamp(kT0 + milliseconds(5)));
  EXPECT_EQ(v4->GetTimestamp(), Time{});
  EXPECT_EQ(v4->GetClientTimestamp(), kT0 + milliseconds(5));
  EXPECT_EQ(v4->GetGatewayTimestamp(), Time{});
}

TEST(FlatMessage, Errors) {
  const auto tags = Enc({{"a", "b"}});
  const std::vector<double> one = {1};
  // A count of 1025 is refused for values and for fields alike, while SizeLimit below shows that
  // 1000 values are accepted.
  const std::vector<double> many(1025, 1.0);
  const std::vector<Field> too_many_fields(1025, Field{"f", 0});
  struct Case {
    const char* what;
    CodecVersion v;
    // Returns the status of the last call only. The setup calls before it have their results
    // discarded, so a broken setup shows up as a different error text.
    std::function<Status(FlatMessage&)> run;
    // Compared as a whole, numbers included. In "field_count_not_match, 1, 3" the 1 is the number
    // of values given and the 3 is what type 8 wants.
    std::string error;
  };
  const Case cases[] = {
      {"bad name", CodecVersion::kV3,
       [](FlatMessage& m) { return m.AppendMetric("a b", 0, {}, kT0); }, "invalid metric name: a b"},
      {"empty name", CodecVersion::kV4,
       [](FlatMessage& m) { return m.AppendMetric("", 0, {}, kT0); }, "invalid metric name: "},
      {"too many fields", CodecVersion::kV4,
       [&](FlatMessage& m) { return m.AppendMetric("m", 0, too_many_fields, kT0); }, "too_many_fields"},
      {"too many values", CodecVersion::kV4,
       [&](FlatMessage& m) {
         (void)m.AppendMetric("m", 0, {}, kT0);
         return m.AppendMeasurement(tags.hash, tags.bytes, {}, many);
       }, "too_many_values"},
      {"measurement first", CodecVersion::kV3,
       [&](FlatMessage& m) { return m.AppendMeasurement(tags.hash, tags.bytes, {}, one); },
       "metric_header_missing"},
      {"raw measurement first", CodecVersion::kV4,
       [&](FlatMessage& m) { return m.AppendRawMeasurement({}, true, {}, one); }, "metric_header_missing"},
      {"after asking for the name again", CodecVersion::kV3,
       [&](FlatMessage& m) {
         (void)m.AppendMetric("m", 0, {}, kT0);
         // This closes the metric named just before, so the next measurement fails as if no metric
         // had been named.
         m.SetNeedAppendMetricNameFirst(true);
         return m.AppendMeasurement(tags.hash, tags.bytes, {}, one);
       }, "metric_header_missing"},
      {"v3 value count", CodecVersion::kV3,
       [&](FlatMessage& m) {
         (void)m.AppendMetric("m", 8, {}, kT0);
         return m.AppendMeasurement(tags.hash, tags.bytes, {}, one);
       }, "field_count_not_match, 1, 3"},
      {"v3 raw value count", CodecVersion::kV3,
       [&](FlatMessage& m) {
         (void)m.AppendMetric("m", 5, {}, kT0);
         // Type 5 takes ten values in version 3, as in the round-trip cases, so a single one is
         // refused. The raw path reports it without the two counts.
         return m.AppendRawMeasurement({}, true, {}, one);
       }, "field_count_not_match"},
      {"odd properties", CodecVersion::kV4,
       [](FlatMessage& m) { return m.SetProperties({"a", "b", "c"}); },
       "the count of properties must be even: 3"},
      {"no properties", CodecVersion::kV3, [](FlatMessage& m) { return m.SetProperties({}); },
       "the count of properties must be even: 0"},
      {"invalid host", CodecVersion::kV3, [](FlatMessage& m) { return m.SetDcHost("dc1", " h"); },
       "invalid string"},
      {"v4 tags with trailing bytes", CodecVersion::kV4,
       [&](FlatMessage& m) {
         (void)m.SetDcHost("dc1", "h1");
         (void)m.AppendMetric("m", 0, {}, kT0);
         Bytes t = tags.bytes;
         // Dc and host are set so that version 4 has to read the encoded list in order to sort
         // them in. The extra byte is then left over after the last string.
         t.push_back(0);
         return m.AppendMeasurement(tags.hash, t, {}, one);
       }, "tags length not match"},
      {"short tags with dc and host", CodecVersion::kV3,
       [&](FlatMessage& m) {
         (void)m.SetDcHost("dc1", "h1");
         (void)m.AppendMetric("m", 0, {}, kT0);
         // Two bytes cannot hold even the four-byte string count that opens a tag list.
         return m.AppendMeasurement(0, Bytes{0, 0}, {}, one);
       }, "no_enough_bytes_for_a_string_array"},
      {"v4 truncated tags with dc and host", CodecVersion::kV4,
       [&](FlatMessage& m) {
         (void)m.SetDcHost("dc1", "h1");
         (void)m.AppendMetric("m", 0, {}, kT0);
         // Eight bytes hold the string count and the length of the first string, but not the one
         // byte of text that the length promises.
         return m.AppendMeasurement(tags.hash, ByteView(tags.bytes).first(8), {}, one);
       }, "no_enough_bytes_for_a_string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new builder for each case keeps an open metric or a dc and host setting from reaching the
    // next one.
    auto m = New(c.v);
    auto st = c.run(*m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }
}

TEST(FlatMessage, DcHostSetter) {
  auto m = New(CodecVersion::kV3);
  EXPECT_FALSE(m->SetDcHost("dc1", "bad host "));
  EXPECT_EQ(m->GetFlags(), 3);  // only the valid half was kept
  ASSERT_TRUE(m->SetDcHost("dc1", "h1"));
  EXPECT_EQ(m->GetFlags(), 7);
  // SetFlags replaces the whole value, including the part that setting dc and host had added.
  ASSERT_TRUE(m->SetFlags(1));
  EXPECT_EQ(m->GetFlags(), 1);
}

TEST(FlatMessage, VersionFourMultiFieldSkipsTheValueCount) {
  auto m = New(CodecVersion::kV4);
  ASSERT_TRUE(m->AppendMetric("m", 5, {}, kT0));
  // Version 3 refuses a single value for type 5, as Errors shows. Version 4 accepts it, since its
  // measurements may carry values for only some of the fields.
  EXPECT_TRUE(m->AppendRawMeasurement({}, true, {}, std::vector<double>{1}));
}

TEST(FlatMessage, LongNames) {
  const std::string name(256, 'n');
  auto checked = New(CodecVersion::kV4);
  EXPECT_EQ(checked->AppendMetric(name, 0, {}, kT0).error().message, "invalid metric name: " + name);
  // With checks off, long texts are cut to 255 bytes instead of being refused. The 256-byte name,
  // the 300-byte field name and the 256-byte tag key all read back with 255 characters.
  auto unchecked = New(CodecVersion::kV4, {WithNoCheck(true)});
  const std::vector<Field> fields = {{std::string(300, 'f'), 1}};
  ASSERT_TRUE(unchecked->AppendMetric(name, 0, fields, kT0));
  ASSERT_TRUE(unchecked->AppendRawMeasurement({{std::string(256, 'k'), "v"}}, true, {},
                                              std::vector<double>{1}));
  const Bytes out = EncodeAll(*unchecked);
  // Size has to count the shortened texts, or it would disagree with the bytes written.
  EXPECT_EQ(out.size(), unchecked->Size());
  const auto d = Decode(out);
  ASSERT_EQ(d.blocks.size(), 1u);
  EXPECT_EQ(d.blocks[0].name, std::string(255, 'n'));
  EXPECT_EQ(d.blocks[0].fields[0].name, std::string(255, 'f'));
  EXPECT_EQ(d.blocks[0].measurements[0].tags[0].first, std::string(255, 'k'));
}

TEST(FlatMessage, SizeLimit) {
  auto m = New(CodecVersion::kV3);
  // Each value costs 12 bytes, four for its size and eight for its data, so 1000 of them make
  // about 12 KB.
  const std::vector<double> values(1000, 0.5);
  Status st;
  int n = 0;
  // Each measurement adds about 12 KB; the limit stops the message near 160 KiB.
  while (st) {
    // A new name in each round opens a new block. Either call may be the one that hits the limit,
    // and the loop ends on the first failure.
    st = m->AppendMetric("m" + std::to_string(n), 0, {}, kT0);
    if (st) st = m->AppendRawMeasurement({}, true, {}, values);
    ++n;
  }
  EXPECT_EQ(st.error().message, "too_large_message");
  // 0x27FFF is 163,839, one byte below 160 KiB. The margin of 13,000 bytes is a little more than
  // one measurement, so the test holds whether the limit stops the message just before or just
  // after crossing it.
  EXPECT_GT(m->Size(), 0x27FFFu - 13000);
  EXPECT_LE(m->Size(), 0x27FFFu + 13000);
  // A refused append must leave the earlier content whole, so the message still encodes and
  // decodes.
  EXPECT_TRUE(decoded::DecodeMessage(EncodeAll(*m)));
  // Without checks the message grows on.
  m->SetNoCheck(true);
  EXPECT_TRUE(m->AppendMetric("more", 0, {}, kT0));
  EXPECT_TRUE(m->AppendRawMeasurement({}, true, {}, values));
}

TEST(FlatMessage, EmptyMessageEncodesToNothing) {
  for (CodecVersion v : {CodecVersion::kV3, CodecVersion::kV4}) {
    for (bool merge : {false, true}) {
      auto m = New(v, {WithSeriesMergeable(merge)});
      Bytes out = {1, 2, 3};
      EXPECT_EQ(m->Size(), 0u);
      // Encoding an empty message succeeds without writing even a header, so a caller sees an
      // unchanged buffer and no error.
      ASSERT_TRUE(m->Encode(out));
      ASSERT_TRUE(m->AppendMetric("m", 0, {}, kT0));  // a metric alone is no measurement
      EXPECT_EQ(m->Size(), 0u);
      ASSERT_TRUE(m->Encode(out));
      // One comparison covers both Encode calls, since either of them could have added bytes after
      // the first three.
      EXPECT_EQ(out, (Bytes{1, 2, 3}));
    }
  }
}

TEST(FlatMessage, ClearStartsANewCycle) {
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge);
    auto m = New(CodecVersion::kV4, {WithSeriesMergeable(merge), WithProperties({"tenant", "t"})});
    const auto e = Enc({{"k", "v"}});
    ASSERT_TRUE(m->AppendMetric("a", 0, {}, kT0));
    ASSERT_TRUE(m->AppendMeasurement(e.hash, e.bytes, {}, std::vector<double>{1}));
    EncodeAll(*m);
    m->Clear();
    EXPECT_EQ(m->Size(), 0u);
    // Clear also closes the current metric, so measurements are refused until AppendMetric is
    // called again.
    EXPECT_FALSE(m->IsSeriesAppendable());
    // The same metric returns ten seconds later. With merging on, whatever was kept from the first
    // cycle must not bring back the old value or the old block time.
    ASSERT_TRUE(m->AppendMetric("a", 0, {}, kT0 + seconds(10)));
    EXPECT_TRUE(m->IsSeriesAppendable());
    ASSERT_TRUE(m->AppendMeasurement(e.hash, e.bytes, {}, std::vector<double>{2}));
    const auto d = Decode(EncodeAll(*m));
    ASSERT_EQ(d.blocks.size(), 1u);
    ASSERT_EQ(d.blocks[0].measurements.size(), 1u);
    EXPECT_EQ(d.blocks[0].measurements[0].values, std::vector<double>{2});
    EXPECT_EQ(d.blocks[0].timestamp_s, 1700000010);
    EXPECT_EQ(d.tenant, "t");  // configuration survives Clear
  }
}

TEST(FlatMessage, MergedSeriesIdleForFiveCyclesAreDropped) {
  auto m = New(CodecVersion::kV3, {WithSeriesMergeable(true)});
  // The test reads the store through this pointer across several Clear calls. Reset at the end
  // removes the store, and from then on the pointer must not be used.
  const FlatMetrics* store = m->merging_store();
  ASSERT_NE(store, nullptr);
  const auto e = Enc({});
  // One full cycle in which a series is used: two measurements under one name must share a block,
  // then the message is encoded and cleared. A failed ASSERT in here leaves only the lambda, and
  // the test itself goes on.
  auto cycle = [&](std::string_view name) {
    ASSERT_TRUE(m->AppendMetric(name, 0, {}, kT0));
    ASSERT_TRUE(m->AppendMeasurement(e.hash, e.bytes, {}, std::vector<double>{1}));
    ASSERT_TRUE(m->AppendMeasurement(e.hash, e.bytes, {}, std::vector<double>{2}));
    const auto d = Decode(EncodeAll(*m));
    ASSERT_EQ(d.blocks.size(), 1u);
    EXPECT_EQ(d.blocks[0].measurements.size(), 2u);
    m->Clear();
  };
  cycle("idle");
  EXPECT_EQ(store->StoredSeries(), 1u);
  // Each Clear ages every series; the fifth Clear after its last use drops it.
  for (int i = 0; i < 3; ++i) cycle("busy");
  EXPECT_EQ(store->StoredSeries(), 2u);
  // The Clear that ends the idle series' own cycle counts as its first. Three busy cycles bring it
  // to four, when both series are still stored, and this one brings the fifth and drops it.
  cycle("busy");
  EXPECT_EQ(store->StoredSeries(), 1u);
  cycle("idle");  // the busy one is kept, the old one starts over
  EXPECT_EQ(store->StoredSeries(), 2u);
  m->Reset();
  EXPECT_EQ(m->merging_store(), nullptr);
}

TEST(FlatMessage, PoolGivesResetBuilders) {
  // Sets merging, no-check mode, dc, host and tenant away from their defaults, so that anything
  // left over after recycling would show in the checks below.
  auto m = New(CodecVersion::kV4, {WithSeriesMergeable(true), WithNoCheck(true),
                                   WithProperties({"dc", "d", "host", "h", "tenant", "x"})});
  EXPECT_EQ(m->GetFlags(), 7);
  ASSERT_TRUE(m->AppendMetric("m", 0, {}, kT0));
  // Ownership passes to the pool here, so m must not be used afterwards, and the next builder
  // requested may be the same object.
  Recycle(std::move(m));
  // A failing option is reported and skipped; construction goes on.
  auto again = New(CodecVersion::kV4, {WithProperties({"odd"})});
  // A new builder has these same values, so the checks hold whether or not the pool hands back the
  // recycled one: flags without dc and host, no merging store and no content.
  EXPECT_EQ(again->GetFlags(), 3);
  EXPECT_EQ(again->merging_store(), nullptr);
  EXPECT_EQ(again->Size(), 0u);
  EXPECT_FALSE(again->AppendMetric("bad name", 0, {}, kT0));  // checks are back on
  ASSERT_TRUE(again->AppendMetric("m", 0, {}, kT0));
  ASSERT_TRUE(again->AppendRawMeasurement({}, true, {}, std::vector<double>{1}));
  const auto d = Decode(EncodeAll(*again));
  // The tenant "x" from the first use must be gone, and the refused property list must have left
  // nothing in the header tags.
  EXPECT_EQ(d.tenant, "default");
  EXPECT_TRUE(d.header_tags.empty());
}

}  // namespace
}  // namespace qarn::metrics_codec
