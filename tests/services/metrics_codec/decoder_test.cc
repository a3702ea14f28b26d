/*
 * Tests the decoder on messages made by the real builder. Sample encodes one message with two
 * blocks in either version, and the tests decode it whole, cut it short or patch its bytes and
 * look at the error. The patches use fixed offsets, so they depend on the names, tags and default
 * tenant that Sample writes. The last test renders decoded messages as one JSON object per
 * measurement.
 */
#include "services/metrics_codec/decoder.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "services/metrics_codec/flat_message.h"

namespace qarn::metrics_codec {
namespace {

const Time kT0 = Time{std::chrono::seconds(1700000000)};

// A message with a field list, tags, field indexes (version 4) and two blocks.
Bytes Sample(CodecVersion v) {
  // Version 3 has a header string for the account, while version 4 puts it in the header tag list.
  // No tenant is given, so the seven bytes of "default" are written and shift what follows them in
  // the header.
  auto m = NewFlatMessage(v, {WithProperties({"account_id", "acc", "sdk", "s1"})});
  EXPECT_TRUE(m->SetTimestamp(kT0));
  const std::vector<Field> fields = {{"sum", 1}, {"max", 2}};
  EXPECT_TRUE(m->AppendMetric("lat.ms", 7, fields, kT0));
  EXPECT_TRUE(m->AppendRawMeasurement({{"a", "1"}}, true, std::vector<int32_t>{0, 1},
                                      std::vector<double>{2.5, 3}));
  EXPECT_TRUE(m->AppendMetric("qps", 0, {}, kT0));
  EXPECT_TRUE(m->AppendRawMeasurement({}, true, {}, std::vector<double>{1}));
  Bytes out;
  EXPECT_TRUE(m->Encode(out));
  Recycle(std::move(m));
  return out;
}

// The body starts right after the header, so the body offset stored at byte 9 is also the position
// of the first block.
size_t HeaderLen(const Bytes& b) { return LoadU32Le(&b[9]); }

TEST(Decoder, ReadsWhatTheBuilderWrote) {
  const auto d3 = decoded::DecodeMessage(Sample(CodecVersion::kV3));
  ASSERT_TRUE(d3) << d3.error().message;
  EXPECT_EQ(d3->account, "acc");
  EXPECT_EQ(d3->timestamp_s, 1700000000);
  ASSERT_EQ(d3->blocks.size(), 2u);
  EXPECT_EQ(d3->blocks[0].fields.size(), 2u);
  EXPECT_EQ(d3->blocks[0].fields[1].value_type, 2);
  // Version 3 has no place for field indexes, so the {0, 1} handed to the builder is dropped
  // without an error.
  EXPECT_TRUE(d3->blocks[0].measurements[0].field_indexes.empty());
  const auto d4 = decoded::DecodeMessage(Sample(CodecVersion::kV4));
  ASSERT_TRUE(d4) << d4.error().message;
  EXPECT_EQ(d4->header_tags, (std::vector<std::string>{"account_id", "acc"}));
  EXPECT_EQ(d4->series_count, 2u);
  EXPECT_EQ(d4->blocks[0].measurements[0].field_indexes, (std::vector<int32_t>{0, 1}));
}

TEST(Decoder, EveryTruncationFails) {
  for (CodecVersion v : {CodecVersion::kV3, CodecVersion::kV4}) {
    const Bytes full = Sample(v);
    // Starts at the empty input and stops one byte short of the full size, since the whole message
    // is valid.
    for (size_t n = 0; n < full.size(); ++n) {
      EXPECT_FALSE(decoded::DecodeMessage(ByteView(full).first(n))) << n;
    }
  }
}

// The header edits use absolute offsets. Version 3 has its metric count at 34 and the tenant
// length at 38. Version 4 has a second 8-byte timestamp and a 4-byte series count, which move
// these to 42 and 50. Its header tag count follows the tenant: 50 + 4 + 7 = 61.
TEST(Decoder, RejectsInconsistentMessages) {
  struct Case {
    const char* what;
    CodecVersion v;
    std::function<void(Bytes&)> edit;
    // An empty prefix matches any message, so such a case only demands that decoding fails.
    std::string error;  // prefix
  };
  // A block holds its length at 0, the measurement count at 4, the type at 8 and the name hash at
  // 9. In version 3 the name's length follows at 13 and its text at 17. The tag hash there starts
  // at 17 + 6 name bytes + 4 for the field count + 2 fields of 8 bytes = 43, so the edit at 44
  // hits its second byte. Version 4 adds 8 bytes of block time before the name.
  const Case cases[] = {
      {"magic", CodecVersion::kV3, [](Bytes& b) { b[7] ^= 1; }, "unknown_magic_number"},
      {"version", CodecVersion::kV4, [](Bytes& b) { b[8] = 5; }, "unsupported_codec_version"},
      {"body offset", CodecVersion::kV3, [](Bytes& b) { StoreU32Le(&b[9], LoadU32Le(&b[9]) + 1); }, "body offset"},
      {"body length", CodecVersion::kV4, [](Bytes& b) { StoreU32Le(&b[13], LoadU32Le(&b[13]) - 1); }, "body length"},
      {"trailing byte", CodecVersion::kV3, [](Bytes& b) { b.push_back(0); }, "body length"},
      {"compressed", CodecVersion::kV3, [](Bytes& b) { b[17] = 1; }, "compressed bodies"},
      {"v3 compressed length", CodecVersion::kV3, [](Bytes& b) { b[18] = 1; }, "compressed length"},
      {"v4 uncompressed length", CodecVersion::kV4, [](Bytes& b) { b[18] ^= 1; }, "compressed length"},
      {"v3 metric count", CodecVersion::kV3, [](Bytes& b) { b[34] = 3; }, "metric count"},
      {"v4 metric count", CodecVersion::kV4, [](Bytes& b) { b[42] = 1; }, "metric count"},
      {"v4 series count", CodecVersion::kV4, [](Bytes& b) { b[46] = 3; }, "series count"},
      {"tenant too long", CodecVersion::kV3, [](Bytes& b) { StoreU32Le(&b[38], 256); }, "tenant: string of 256"},
      {"header tag count", CodecVersion::kV4, [](Bytes& b) { b[50 + 11] = 0xff; }, "header tags: count"},
      {"block length short", CodecVersion::kV3,
       [](Bytes& b) { const size_t h = HeaderLen(b); StoreU32Le(&b[h], LoadU32Le(&b[h]) - 1); }, ""},
      {"block length long", CodecVersion::kV4,
       [](Bytes& b) { const size_t h = HeaderLen(b); StoreU32Le(&b[h], LoadU32Le(&b[h]) + 1); }, ""},
      {"measurement count", CodecVersion::kV3, [](Bytes& b) { b[HeaderLen(b) + 4] = 0; }, "block has"},
      {"name hash", CodecVersion::kV4, [](Bytes& b) { b[HeaderLen(b) + 9] ^= 1; }, "name hash"},
      {"name byte", CodecVersion::kV3, [](Bytes& b) { b[HeaderLen(b) + 17] = 'L'; }, "name hash"},
      {"tag hash", CodecVersion::kV3,
       [](Bytes& b) { const size_t h = HeaderLen(b); b[h + LoadU32Le(&b[h]) - 1 - 20] ^= 0; b[h + 17 + 6 + 4 + 4 + 4 + 1 + 4 + 3 + 1] ^= 1; },
       "tag hash"},
      {"odd tag strings", CodecVersion::kV4,
       [](Bytes& b) { const size_t h = HeaderLen(b); b[h + 8 + 17 + 6 + 4 + 8 + 8 + 4] = 1; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = Sample(c.v);
    // Decoding the untouched bytes first shows that the edit alone causes the failure.
    ASSERT_TRUE(decoded::DecodeMessage(b));
    c.edit(b);
    auto r = decoded::DecodeMessage(b);
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
  }
}

TEST(Decoder, RejectsValuesOfOtherWidths) {
  auto m = NewFlatMessage(CodecVersion::kV3);
  ASSERT_TRUE(m->AppendMetric("m", 0, {}, kT0));
  ASSERT_TRUE(m->AppendRawMeasurement({}, true, {}, std::vector<double>{1}));
  Bytes b;
  ASSERT_TRUE(m->Encode(b));
  // The message ends with a four-byte size and the eight bytes of the double, so the size starts
  // 12 bytes from the end. It is little-endian, and changing its low byte turns 8 into 4.
  b[b.size() - 12] = 4;  // the value's size field
  auto r = decoded::DecodeMessage(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "value of 4 bytes");
}

TEST(Decoder, JsonLinePerMeasurement) {
  const auto d4 = decoded::DecodeMessage(Sample(CodecVersion::kV4));
  ASSERT_TRUE(d4);
  // A single value is written as "value" and several as "values", and empty fields or
  // field_indexes are left out. The timestamp here is the block time given to AppendMetric,
  // because version 4 ignores SetTimestamp.
  EXPECT_EQ(decoded::RenderJsonLines(*d4),
            (std::vector<std::string>{
                R"({"type":7,"name":"lat.ms","fields":["sum","max"],"timestamp":1700000000,"tags":{"a":"1"},"field_indexes":[0,1],"values":[2.5,3]})",
                R"({"type":0,"name":"qps","timestamp":1700000000,"tags":{},"value":1})"}));

  // Checks are off because a name with a quote would be refused. The quote and the newline must
  // come out escaped, and NaN, which JSON cannot express, must become null.
  auto m = NewFlatMessage(CodecVersion::kV3, {WithNoCheck(true)});
  ASSERT_TRUE(m->SetTimestamp(kT0));
  ASSERT_TRUE(m->AppendMetric("q\"x", 0, {}, kT0));
  ASSERT_TRUE(m->AppendRawMeasurement({{"k", "a\nb"}}, true, {},
                                      std::vector<double>{std::numeric_limits<double>::quiet_NaN(), -0.125}));
  Bytes b;
  ASSERT_TRUE(m->Encode(b));
  const auto d3 = decoded::DecodeMessage(b);
  ASSERT_TRUE(d3);
  EXPECT_EQ(decoded::RenderJsonLines(*d3),
            std::vector<std::string>{
                R"({"type":0,"name":"q\"x","timestamp":1700000000,"tags":{"k":"a\nb"},"values":[null,-0.125]})"});
}

}  // namespace
}  // namespace qarn::metrics_codec
