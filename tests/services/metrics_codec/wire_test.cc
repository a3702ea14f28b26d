/*
 * Checks the byte format of strings, tags and packets: a string is a four-byte little-endian
 * length followed by its bytes, and tags travel as an array of such strings. Input is built either
 * by the encoders or by hand from AppendU32Le and Append, then run through the decoders, which
 * must give back the value, the number of bytes used or an exact error. Decoded strings are views,
 * so the buffer they were read from has to outlive them.
 */
#include "services/metrics_codec/wire.h"

#include <string>

#include <gtest/gtest.h>

namespace qarn::metrics_codec {
namespace {

// Lays out a string without EncodeStr, so that DecodeStr is checked against an independent
// encoding: "ab" becomes 02 00 00 00 61 62.
Bytes Str(std::string_view s) {
  Bytes b;
  AppendU32Le(b, uint32_t(s.size()));
  Append(b, AsBytes(s));
  return b;
}

TEST(Wire, Fnv1aKnownValues) {
  EXPECT_EQ(HashName(""), 0x811C9DC5u);
  EXPECT_EQ(HashName("a"), 0xE40C292Cu);
  EXPECT_EQ(HashName("foobar"), 0xBF9CF968u);
  // No tags give 0, unlike the empty name, which gives the FNV starting value.
  EXPECT_EQ(HashTags({}), 0u);
  // Keys and values run together without separators.
  EXPECT_EQ(HashTags({{"foo", "bar"}}), HashName("foobar"));
  // Different tag lists can therefore share a hash, and equal hashes do not prove equal tags.
  EXPECT_EQ(HashTags({{"fo", "o"}, {"ba", "r"}}), HashName("foobar"));
}

// Strings of 255 bytes or more are cut to 255 and reported on the
// diagnostic log, the limit itself included.
TEST(Wire, EncodeStrCutsAt255) {
  // 254 is the last length without a diagnostic, 255 is kept whole yet reported, and 256 is the
  // first to lose a byte.
  for (size_t len : {0u, 1u, 254u, 255u, 256u, 1000u}) {
    Bytes out;
    ::testing::internal::CaptureStderr();
    EncodeStr(out, std::string(len, 'z'));
    const std::string diag = ::testing::internal::GetCapturedStderr();
    const size_t kept = len > 255 ? 255 : len;
    ASSERT_EQ(out.size(), 4 + kept) << len;
    // The prefix holds the length after the cut: 1000 bytes in give a prefix of 255 and 259 bytes
    // out. EncodedStrSize has to arrive at the same size from the uncut string.
    EXPECT_EQ(LoadU32Le(out.data()), kept);
    EXPECT_EQ(EncodedStrSize(std::string(len, 'z')), out.size());
    if (len < 255) {
      EXPECT_EQ(diag, "") << len;
    } else {
      EXPECT_EQ(diag, "found an invalid string, length: " + std::to_string(len) + ", first 255 content: " +
                          std::string(255, 'z') + "\n");
    }
  }
}

TEST(Wire, TagsRoundTrip) {
  const Tags tags = {{"a", "b"}, {"", "empty key"}, {"k", std::string(255, 'v')}};
  Bytes out;
  ASSERT_TRUE(EncodeTags(out, tags));
  std::vector<std::string_view> strs;
  auto used = DecodeStrArray(out, strs);
  ASSERT_TRUE(used) << used.error().message;
  EXPECT_EQ(*used, out.size());
  auto back = BuildTsFromStrArray(strs);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tags);

  Bytes measurement;
  AppendU32Le(measurement, HashTags(tags));
  Append(measurement, out);
  AppendU32Le(measurement, 0);  // what follows the tags is not read
  auto mt = DecodeMetricMeasurementTs(measurement);
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->hash, HashTags(tags));
  EXPECT_EQ(mt->tags, tags);
  // Counts the four hash bytes and the tags but not the trailing number, so a caller can go on
  // reading from there.
  EXPECT_EQ(mt->consumed, 4 + out.size());
}

TEST(Wire, DecodeStrErrors) {
  struct Case {
    const char* what;
    Bytes in;
    size_t pos;
    std::string error_prefix;
  };
  // All 300 bytes are present, so the failure comes from the length limit and not from missing
  // input.
  Bytes long_len;
  AppendU32Le(long_len, 256);
  Append(long_len, AsBytes(std::string(300, 'x')));
  Bytes past_end;
  AppendU32Le(past_end, 5);
  Append(past_end, AsBytes("abcd"));
  const Case cases[] = {
      {"empty", {}, 0, "no_enough_bytes_for_a_string"},
      {"three bytes", {1, 0, 0}, 0, "no_enough_bytes_for_a_string"},
      {"pos past end", Str("ab"), 7, "no_enough_bytes_for_a_string"},
      {"length past end", past_end, 0, "no_enough_bytes_for_a_string"},
      {"length 256", long_len, 0, "string is too long: 256, pos: 0, show 16 bytes around, before: , after: xxxx"},
      {"huge length", {0xff, 0xff, 0xff, 0xff}, 0, "string is too long: 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t pos = c.pos;
    auto r = DecodeStr(c.in, pos);
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.error().message.rfind(c.error_prefix, 0), 0u) << r.error().message;
    // A failed decode leaves the position untouched; a good one moves it past prefix and text,
    // here 4 + 5 = 9.
    EXPECT_EQ(pos, c.pos);
  }
  size_t pos = 0;
  const Bytes hello = Str("hello");
  auto ok = DecodeStr(hello, pos);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hello");
  EXPECT_EQ(pos, 9u);
}

TEST(Wire, StrArrayErrors) {
  // The entry already there shows that a failed decode leaves the caller's list as it was.
  std::vector<std::string_view> strs{"kept"};
  EXPECT_EQ(DecodeStrArray(Bytes{2, 0, 0}, strs).error().message, "no_enough_bytes_for_a_string_array");
  // A count far beyond the bytes fails on the missing strings, without
  // reserving room for the count.
  EXPECT_EQ(DecodeStrArray(Bytes{0xff, 0xff, 0xff, 0x7f}, strs).error().message,
            "no_enough_bytes_for_a_string");
  EXPECT_EQ(strs, std::vector<std::string_view>{"kept"});
  auto odd = BuildTsFromStrArray({"a", "b", "c"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "the count of strings is odd: 3");
}

TEST(Wire, FillBackAndPackets) {
  Bytes b(12, 0);
  // The eight bytes go to positions 2 to 9, so positions 0 and 10 must keep their zeros.
  FillBackInt64(b, 2, -2);
  EXPECT_EQ(LoadU64Le(b.data() + 2), uint64_t(-2));
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[10], 0);
  Bytes p = NewPacket();
  EXPECT_TRUE(p.empty());
  EXPECT_GE(p.capacity(), 256u);
  // Leaves a byte in the packet before it is returned, so that a reused packet handed out with old
  // contents would be noticed.
  p.push_back(7);
  PutPacket(std::move(p));
  EXPECT_TRUE(NewPacket().empty());
}

}  // namespace
}  // namespace qarn::metrics_codec
