/*
 * Feeds MessagePack bytes to DecodeAgentPacket and ready-made samples to SampleJson, and compares
 * the results with literal expectations. Rec builds whole records; the decoder tests then join
 * them, cut them short or mix them with escaped raw bytes, which reaches header widths and
 * truncations that Rec cannot write. The JSON test fills AgentSample directly, so it does not
 * depend on the decoder.
 */
#include "services/metrics/agent_packet.h"

#include <gtest/gtest.h>

#include "services/metrics/record.h"
#include "support/testutil.h"

namespace qarn::metrics {
namespace {

using qarn::testing::FromHex;

std::string Rec(std::vector<std::string> items, bool compact = false) {
  std::string out;
  if (compact) {
    // The compact form keeps the count in the low four bits and each string length in the low
    // five, so it works for at most 15 items and 31-byte strings: six items give 0x96 and "emit"
    // starts with 0xA4.
    out.push_back(static_cast<char>(0x90 | items.size()));
  } else {
    MsgpackAppendArrayHeader(out, static_cast<uint16_t>(items.size()));
  }
  for (const auto& i : items) {
    if (compact) {
      out.push_back(static_cast<char>(0xA0 | i.size()));
      out.append(i);
    } else {
      MsgpackAppendString(out, i);
    }
  }
  return out;
}

TEST(AgentPacketTest, ReadsRecordsAndBatchesInEveryHeaderWidth) {
  std::string one = Rec({"emit", "counter", "svc.req", "1", "a=1", ""});
  std::string two = Rec({"emit", "store", "m", "2.5", "", "17"}, true);
  std::string batch;
  MsgpackAppendArrayHeader(batch, 2);
  batch += one + two;
  // Pieces holding zero bytes need an explicit length, or the string would end at the first zero.
  // "emit" is a literal of its own because its "e" would otherwise be read as another hex digit of
  // the escape before it.
  std::string str8_and_array32 = std::string("\xdd\x00\x00\x00\x06", 5) + "\xd9\x04" "emit" "\xa5timer" "\xa1x" +
                                 "\xdb" + std::string("\x00\x00\x00\x01", 4) + "3" + "\xa0\xa0";
  struct Case {
    std::string in;
    std::vector<std::string> names;
  } cases[] = {
      {one, {"svc.req"}},
      {two, {"m"}},
      {batch, {"svc.req", "m"}},
      {str8_and_array32, {"x"}},
      {std::string("\xdc\x00\x00", 3), {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeAgentPacket(AsBytes(c.in));
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> names;
    for (const auto& s : *got) names.push_back(s.name);
    EXPECT_EQ(names, c.names);
  }
  auto got = DecodeAgentPacket(AsBytes(batch));
  EXPECT_EQ((*got)[1].timestamp, "17");
  EXPECT_EQ((*got)[0].tags, "a=1");
}

TEST(AgentPacketTest, RefusesWhatIsNotExactlyRecords) {
  std::string good = Rec({"emit", "counter", "n", "1", "", ""});
  std::string five = Rec({"emit", "counter", "n", "1", ""});
  std::string batch_of_junk = std::string("\x92", 1) + good + "\x01";
  // Announces 4294967295 elements with a single record behind them, so the decoder has to end in
  // an error when the bytes run out.
  std::string huge_count = std::string("\xdd\xff\xff\xff\xff", 5) + good;
  const std::string cases[] = {
      "",
      std::string("\xc0", 1),
      good.substr(0, good.size() - 1),
      good + "x",
      five,
      batch_of_junk,
      huge_count,
      std::string("\x96\x01\x02\x03\x04\x05\x06", 7),
      std::string("\xdc\x00", 2),
      std::string("\x91\x96\xda\xff\xff", 5),
  };
  for (const auto& c : cases) {
    auto got = DecodeAgentPacket(AsBytes(c));
    ASSERT_FALSE(got) << qarn::testing::Hex(AsBytes(c));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check; the rest of the message may vary.
    EXPECT_EQ(got.error().message.rfind("invalid metrics packet: ", 0), 0u) << got.error().message;
  }
}

// A value is written bare only if it is a valid JSON number: "-0.5" is, while "007" and "1." stay
// quoted. An empty timestamp becomes null, and a tag without "=" gets an empty value.
TEST(AgentPacketTest, JsonLines) {
  struct Case {
    AgentSample in;
    const char* want;
  } cases[] = {
      {{"emit", "counter", "svc.req", "6", "a=1|b=x\"y", ""},
       R"({"type":"counter","name":"svc.req","value":6,"timestamp":null,"tags":{"a":"1","b":"x\"y"}})"},
      {{"emit", "ts_store", "m", "-0.5", "", "1700000000"},
       R"({"type":"ts_store","name":"m","value":-0.5,"timestamp":1700000000,"tags":{}})"},
      {{"emit", "x\n", "n\xff", "007", "novalue|=v", "soon"},
       R"({"type":"x\u000a","name":"n\u00ff","value":"007","timestamp":"soon","tags":{"novalue":"","":"v"}})"},
      {{"emit", "t", "n", "1.", "", ""}, R"({"type":"t","name":"n","value":"1.","timestamp":null,"tags":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(SampleJson(c.in), c.want);
}

}  // namespace
}  // namespace qarn::metrics
