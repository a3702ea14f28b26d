/*
 * Checks how Msg and MsgBatch are written to and read from protobuf wire bytes. Spelled-out byte
 * strings, turned into input by hex, pin the exact encoding, and the generated model classes act
 * as a second opinion in both directions, with toPb and fromPb converting between the two forms.
 * Further tests feed Unmarshal unknown fields, repeated fields, malformed input and deep groups,
 * and give MarshalTo buffers of different sizes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_msg.pb.h"
#include "services/logs/agent_msg.h"

namespace qarn::logs {
namespace {

// Takes two digits and then skips one separator, so "0A 01" is read at positions 0 and 3. An empty
// text gives no bytes, and a lone last character is ignored.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Msg makeMsg(std::string bytes, StringMap tags) {
  Msg m;
  m.msg = std::move(bytes);
  m.tags = std::move(tags);
  return m;
}

// Records that exercise one-, two- and three-byte varint lengths, binary
// message bytes and empty keys and values.
std::vector<Msg> sampleMsgs() {
  // A length up to 127 fits one varint byte, 128 needs two, and 20000, being above 16383, needs
  // three. The binary message passes its length of 10 because a plain literal would end at its
  // leading zero byte.
  return {
      makeMsg("", {}),
      makeMsg("hi", {{"k", "v"}}),
      makeMsg("", {{"", ""}}),
      makeMsg(std::string("\0\x01\xff binary", 10), {}),
      makeMsg(std::string(127, 'a'), {{"_psm", "svc"}, {"_level", "Info"}}),
      makeMsg(std::string(128, 'b'), {{std::string(200, 'k'), std::string(20000, 'v')}}),
      makeMsg("line\n", {{"_ts", "1714979289"}, {"_host", "192.0.2.7"}, {"_language", "go"}, {"x", ""}}),
  };
}

model::Msg toPb(const Msg& m) {
  model::Msg pb;
  pb.set_msg(m.msg);
  for (const auto& [k, v] : m.tags) (*pb.mutable_tags())[k] = v;
  return pb;
}

Msg fromPb(const model::Msg& pb) {
  Msg m;
  m.msg = pb.msg();
  for (const auto& [k, v] : pb.tags()) m.tags[k] = v;
  return m;
}

TEST(AgentMsg, DocumentedBytes) {
  struct Case {
    const char* name;
    Msg m;
    const char* want;
  };
  // In the first case 0A is field 1 with a length, 02 counts "hi", 12 is field 2 and 06 covers the
  // entry 0A 01 6B 12 01 76. An empty msg is left out, while a map entry writes its key and value
  // even when both are empty.
  const Case cases[] = {
      {"bytes and one tag", makeMsg("hi", {{"k", "v"}}), "0A 02 68 69 12 06 0A 01 6B 12 01 76"},
      {"empty key and value are written", makeMsg("", {{"", ""}}), "12 04 0A 00 12 00"},
      {"nothing", makeMsg("", {}), ""},
  };
  for (const auto& c : cases) {
    auto got = c.m.Marshal();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, hex(c.want)) << c.name;
    EXPECT_EQ(c.m.Size(), got->size()) << c.name;
  }
  MsgBatch b;
  b.msgs = {makeMsg("hi", {{"k", "v"}}), Msg()};
  // The first record takes 12 bytes (0C). The empty one still costs 0A 00, otherwise a reader
  // would get one record instead of two; 2 + 12 + 2 gives the 16 below.
  EXPECT_EQ(*b.Marshal(), hex("0A 0C 0A 02 68 69 12 06 0A 01 6B 12 01 76 0A 00"));
  EXPECT_EQ(b.Size(), 16u);
}

TEST(AgentMsg, ProtocReadsWhatWeWrite) {
  MsgBatch batch;
  batch.msgs = sampleMsgs();
  auto bytes = batch.Marshal();
  ASSERT_TRUE(bytes);
  model::MsgBatch pb;
  ASSERT_TRUE(pb.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  ASSERT_EQ(pb.msgs_size(), static_cast<int>(batch.msgs.size()));
  for (size_t i = 0; i < batch.msgs.size(); ++i) {
    EXPECT_EQ(fromPb(pb.msgs(static_cast<int>(i))), batch.msgs[i]) << i;
    EXPECT_EQ(batch.msgs[i].Size(), toPb(batch.msgs[i]).ByteSizeLong()) << i;
  }
  EXPECT_EQ(batch.Size(), pb.ByteSizeLong());
}

TEST(AgentMsg, WeReadWhatProtocWrites) {
  model::MsgBatch pb;
  for (const auto& m : sampleMsgs()) *pb.add_msgs() = toPb(m);
  std::string wire = pb.SerializeAsString();
  MsgBatch batch;
  ASSERT_TRUE(batch.Unmarshal(AsBytes(wire)));
  EXPECT_EQ(batch.msgs, sampleMsgs());

  // Unmarshal replaces what the record held before.
  Msg m = makeMsg("old", {{"old", "1"}});
  ASSERT_TRUE(m.Unmarshal(AsBytes(toPb(makeMsg("new", {{"k", "v"}})).SerializeAsString())));
  EXPECT_EQ(m, makeMsg("new", {{"k", "v"}}));
}

TEST(AgentMsg, UnknownFieldsAreSkipped) {
  model::MsgWithExtras pb;
  pb.set_msg("payload");
  (*pb.mutable_tags())["a"] = "1";
  pb.set_seq(-5);  // a ten-byte varint
  pb.set_crc(0xdeadbeef);
  pb.set_stamp(1);
  pb.set_note("ignored");
  *pb.add_children() = toPb(makeMsg("child", {{"c", "d"}}));
  Msg m;
  ASSERT_TRUE(m.Unmarshal(AsBytes(pb.SerializeAsString())));
  EXPECT_EQ(m, makeMsg("payload", {{"a", "1"}}));

  // A group (wire types 3 and 4), nested, inside an unknown field; and
  // unknown fields inside a map entry.
  Bytes groups = hex("1B 23 08 01 24 2A 01 78 1C 0A 01 7A");
  // 1B opens a group for field 3 and 23 a nested one for field 4; 24 closes the inner group, 2A 01
  // 78 is a further field to skip, and 1C closes the outer one. Reading must resume exactly there
  // for 0A 01 7A to set msg to "z".
  ASSERT_TRUE(m.Unmarshal(groups));
  EXPECT_EQ(m, makeMsg("z", {}));
  // Length 9 ends the entry right after 20, the key of a varint field 4 whose value is then
  // missing. With length 8 the entry is whole, and its unknown field 3 (18 07) is skipped.
  EXPECT_FALSE(m.Unmarshal(hex("12 09 18 07 0A 01 6B 12 01 76 20")));  // entry cut inside a field
  ASSERT_TRUE(m.Unmarshal(hex("12 08 18 07 0A 01 6B 12 01 76")));
  EXPECT_EQ(m, makeMsg("", {{"k", "v"}}));
}

TEST(AgentMsg, RepeatedFieldsAndEntries) {
  struct Case {
    const char* name;
    const char* in;
    Msg want;
  };
  // A missing key or value counts as empty, so 12 00 still adds a tag.
  const Case cases[] = {
      {"last bytes win", "0A 01 61 0A 01 62", makeMsg("b", {})},
      {"last value of a key wins", "12 06 0A 01 6B 12 01 31 12 06 0A 01 6B 12 01 32", makeMsg("", {{"k", "2"}})},
      {"entry without value", "12 03 0A 01 6B", makeMsg("", {{"k", ""}})},
      {"entry without key", "12 03 12 01 76", makeMsg("", {{"", "v"}})},
      {"empty entry", "12 00", makeMsg("", {{"", ""}})},
      {"empty bytes field", "0A 00", makeMsg("", {})},
  };
  for (const auto& c : cases) {
    Msg m;
    ASSERT_TRUE(m.Unmarshal(hex(c.in))) << c.name;
    EXPECT_EQ(m, c.want) << c.name;
  }
}

TEST(AgentMsg, RejectionsCarryTheirTexts) {
  struct Case {
    const char* name;
    bool batch;
    std::string in;
    std::string want;
  };
  const std::string eleven_ff = "FF FF FF FF FF FF FF FF FF FF 01";
  // A 64-bit varint has at most ten bytes, so ten continuation bytes overflow even though the
  // input ends there too. Nine FF and 01 are a valid varint with all 64 bits set, which as a
  // signed length is -1. Seven FF and 7F give a positive 56-bit length that simply runs past the
  // input, hence the end-of-input text.
  const Case cases[] = {
      {"key varint too long", false, eleven_ff, "proto: integer overflow"},
      {"ten continuation bytes", false, "FF FF FF FF FF FF FF FF FF FF", "proto: integer overflow"},
      {"length varint too long", false, "0A " + eleven_ff, "proto: integer overflow"},
      {"key cut short", false, "80", "unexpected EOF"},
      {"length missing", false, "0A", "unexpected EOF"},
      {"bytes cut short", false, "0A 05 61 62", "unexpected EOF"},
      {"negative length", false, "0A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"huge length", false, "0A FF FF FF FF FF FF FF 7F", "unexpected EOF"},
      {"field zero", false, "02 00", "proto: Msg: illegal tag 0 (wire type 2)"},
      {"field zero in batch", true, "00 00", "proto: MsgBatch: illegal tag 0 (wire type 0)"},
      {"end group", false, "0C", "proto: Msg: wiretype end group for non-group"},
      {"end group in batch", true, "0C", "proto: MsgBatch: wiretype end group for non-group"},
      {"msg as varint", false, "08 01", "proto: wrong wireType = 0 for field Msg"},
      {"tags as fixed32", false, "15 00 00 00 00", "proto: wrong wireType = 5 for field Tags"},
      {"msgs as varint", true, "08 01", "proto: wrong wireType = 0 for field Msgs"},
      {"unknown wire type 6", false, "1E", "proto: illegal wireType 6"},
      {"unknown fixed64 cut", false, "19 00 00", "unexpected EOF"},
      {"unterminated group", false, "1B 08 01", "unexpected EOF"},
      {"stray end group in entry", false, "12 01 0C", "proto: unexpected end group"},
      {"error inside a batched msg", true, "0A 02 08 01", "proto: wrong wireType = 0 for field Msg"},
      {"batched msg cut short", true, "0A 05 0A 01", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Status s;
    if (c.batch) {
      MsgBatch b;
      s = b.Unmarshal(hex(c.in + " "));
    } else {
      Msg m;
      s = m.Unmarshal(hex(c.in + " "));
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, c.want) << c.name;
  }
}

TEST(AgentMsg, GroupNestingIsLimited) {
  Bytes deep;
  for (int i = 0; i < 101; ++i) deep.push_back(0x1B);  // field 3, start group
  for (int i = 0; i < 101; ++i) deep.push_back(0x1C);
  Msg m;
  auto s = m.Unmarshal(deep);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "proto: exceeded maximum group nesting");
  // One start and one end go together, so the groups stay balanced at 100 levels, which is
  // accepted; 101 is the first depth refused.
  deep.erase(deep.begin());
  deep.pop_back();
  EXPECT_TRUE(m.Unmarshal(deep));
}

TEST(AgentMsg, MarshalToNeedsRoom) {
  Msg m = makeMsg("hi", {{"k", "v"}});
  Bytes small(m.Size() - 1);
  EXPECT_FALSE(m.MarshalTo(small));
  // Size is 12, so 4 bytes are spare. The filler shows that MarshalTo writes from the front and
  // leaves the last byte alone.
  Bytes room(m.Size() + 4, 0xEE);
  auto n = m.MarshalTo(room);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<long>(*n)), *m.Marshal());
  EXPECT_EQ(room.back(), 0xEE);

  MsgBatch b;
  b.msgs = sampleMsgs();
  Bytes out(b.Size());
  ASSERT_TRUE(b.MarshalTo(out));
  EXPECT_EQ(out, *b.Marshal());
  EXPECT_FALSE(b.MarshalTo(std::span<uint8_t>(out).first(out.size() - 1)));
}

}  // namespace
}  // namespace qarn::logs
