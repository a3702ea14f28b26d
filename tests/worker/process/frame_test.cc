/*
 * Exercises the frame format in both directions: a four-byte big-endian meta length, the meta, a
 * four-byte big-endian body length, the body. The reading tests pass byte views through
 * ChainReader and a BufferedReader into readFrame and check the frame, the error text or the error
 * kind. The writing tests give writeFrame a sink that stores, counts or refuses bytes. Both
 * directions are held to the same limits, 33554432 bytes of meta and 67108864 of body, with the
 * limit itself accepted.
 */
#include "worker/process/frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/testutil.h"

namespace qarn::worker {
namespace {

using testing::FromHex;
using testing::Hex;

// ChainReader reads a sequence of views one after the other without copying
// them into one buffer, so a 64 MiB body can be served from shared memory.
class ChainReader : public Reader {
 public:
  explicit ChainReader(std::vector<ByteView> parts) : parts_(std::move(parts)) {}
  // Used-up and empty parts are skipped before the end test, because a return of 0 means end of
  // input and an empty part in the middle would look like one. A call never crosses into the next
  // part: parts of 4 and 2 bytes read with a 10-byte buffer give 4, then 2, then 0.
  Result<size_t> Read(std::span<uint8_t> out) override {
    while (i_ < parts_.size() && parts_[i_].empty()) ++i_;
    if (i_ == parts_.size()) return size_t{0};
    size_t n = std::min(out.size(), parts_[i_].size());
    std::copy_n(parts_[i_].begin(), n, out.begin());
    // Shrinking the view records the position inside the part, so no separate offset is needed.
    parts_[i_] = parts_[i_].subspan(n);
    return n;
  }

 private:
  // Views only: the bytes belong to the caller and must outlive the reader.
  std::vector<ByteView> parts_;
  size_t i_ = 0;
};

Bytes Be32(uint32_t v) {
  Bytes b(4);
  StoreU32Be(b.data(), v);
  return b;
}

// Zeros is one shared zero-filled buffer a little over the body limit, so the
// limit cases do not each allocate their own.
ByteView Zeros(size_t n) {
  // Built on the first call and kept until the process ends. The one extra byte is for the
  // over-limit cases, so n may be at most kMaxBodySize + 1.
  static const Bytes* zeros = new Bytes(size_t{kMaxBodySize} + 1);
  return ByteView(*zeros).first(n);
}

// The BufferedReader is gone on return, along with anything it read ahead. A test that needs the
// bytes behind the frame has to build its own reader.
Result<Frame> ReadFrom(std::vector<ByteView> parts) {
  ChainReader src(std::move(parts));
  platform::BufferedReader in(src);
  return readFrame(in);
}

// Input that stops between two fields gives "EOF", even in the middle of a frame; input that stops
// inside a field gives "unexpected EOF".
TEST(ReadFrameTest, ErrorTable) {
  // Ten bytes long, the same length that the rows with Be32(10) declare.
  const Bytes meta = ToBytes(R"({"id":"1"})");
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) Append(out, p);
    return out;
  };
  const Case cases[] = {
      {"empty input", {}, "EOF"},
      {"three bytes", FromHex("000000"), "unexpected EOF"},
      {"meta length 0, more bytes follow", cat({Be32(0), Be32(2), ToBytes("{}")}), "meta length is 0"},
      // The limit is checked before reading: no meta bytes are needed to fail.
      {"meta one over the limit", Be32(kMaxMetaSize + 1), "meta too large (33554433 > 33554432)"},
      {"meta length 0xffffffff", FromHex("ffffffff"), "meta too large (4294967295 > 33554432)"},
      {"nothing after the meta length", Be32(10), "EOF"},
      {"meta cut short", cat({Be32(10), ToBytes("{\"id\"")}), "unexpected EOF"},
      {"complete meta, then end", cat({Be32(uint32_t(meta.size())), meta}), "EOF"},
      {"body length cut short", cat({Be32(uint32_t(meta.size())), meta, FromHex("0000")}), "unexpected EOF"},
      {"body one over the limit", cat({Be32(uint32_t(meta.size())), meta, Be32(kMaxBodySize + 1)}),
       "body too large (67108865 > 67108864)"},
      {"nothing after the body length", cat({Be32(uint32_t(meta.size())), meta, Be32(3)}), "EOF"},
      {"body cut short", cat({Be32(uint32_t(meta.size())), meta, Be32(3), ToBytes("ab")}), "unexpected EOF"},
      // A truncated meta is reported before the oversized body it hides.
      {"meta cut short before a huge body", cat({Be32(100), meta, Be32(kMaxBodySize + 1)}), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ReadFrom({c.input});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, c.error);
  }
}

TEST(ReadFrameTest, ErrorKindsTellCleanEndFromTruncation) {
  EXPECT_EQ(ReadFrom({}).error().kind, ErrorKind::kEof);
  Bytes three = FromHex("000001");
  EXPECT_EQ(ReadFrom({three}).error().kind, ErrorKind::kUnexpectedEof);
}

TEST(ReadFrameTest, ReadsExactlyOneFrameAndLeavesTheRest) {
  Bytes input = FromHex("00000002 7b7d 00000003 616263 ffff 0000");
  ChainReader src({input});
  // Kept in the test because it may already hold the bytes after the frame; the trailing four must
  // be read from this object, not from src.
  platform::BufferedReader in(src);
  auto f = readFrame(in);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->meta.text(), "{}");
  EXPECT_EQ(f->body.text(), "abc");
  Bytes rest(4);
  ASSERT_TRUE(in.ReadFull(rest));
  EXPECT_EQ(Hex(rest), "ffff0000");
}

// A zero body length still has to be sent: without those four bytes the same input would end in
// "EOF".
TEST(ReadFrameTest, EmptyBodyIsComplete) {
  Bytes input = FromHex("00000002 7b7d 00000000");
  auto f = ReadFrom({input});
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->meta.size(), 2u);
  EXPECT_TRUE(f->body.empty());
  EXPECT_TRUE(f->body.view().empty());
}

TEST(ReadFrameTest, LengthsAreBigEndian) {
  // 256 is 00 00 01 00 on the wire. Read in the wrong byte order it would be 65536, so a swapped
  // length cannot pass by chance, as it could with a palindromic value.
  Bytes meta(256, ' ');
  meta.front() = '{';
  meta.back() = '}';
  Bytes input = FromHex("00000100");
  Append(input, meta);
  Append(input, FromHex("00000001 2a"));
  auto f = ReadFrom({input});
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->meta.size(), 256u);
  EXPECT_EQ(f->body.text(), "*");
}

TEST(ReadFrameTest, AcceptsPayloadsExactlyAtTheLimits) {
  Bytes meta(kMaxMetaSize, ' ');
  meta.front() = '{';
  meta.back() = '}';
  Bytes metaLen = Be32(kMaxMetaSize), bodyLen = Be32(kMaxBodySize);
  auto f = ReadFrom({metaLen, meta, bodyLen, Zeros(kMaxBodySize)});
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->meta.size(), size_t{kMaxMetaSize});
  EXPECT_EQ(f->body.size(), size_t{kMaxBodySize});
  EXPECT_EQ(f->body.data()[kMaxBodySize - 1], 0);
}

// FailingWriter accepts `okWrites` writes and fails every later one.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(int okWrites) : ok_(okWrites) {}
  Result<size_t> Write(ByteView in) override {
    // The count is tested before it drops: with okWrites 2 the tests see 2 and 1, which pass, then
    // 0, which fails.
    if (ok_-- <= 0) return Fail(Error("write stdout: broken pipe", ErrorKind::kIo));
    // Only a small prefix is kept: frames at the limits are counted, not stored.
    if (out.size() + in.size() <= 1024) Append(out, in);
    written += in.size();
    return in.size();
  }
  Bytes out;
  size_t written = 0;

 private:
  int ok_;
};

TEST(WriteFrameTest, WritesLengthsBigEndianAroundMetaAndBody) {
  BytesWriter w;
  ASSERT_TRUE(writeFrame(w, R"({"a":1})", AsBytes("xyz")));
  EXPECT_EQ(Hex(w.bytes()), "00000007" "7b2261223a317d" "00000003" "78797a");

  BytesWriter empty;
  ASSERT_TRUE(writeFrame(empty, "{}", {}));
  EXPECT_EQ(Hex(empty.bytes()), "00000002" "7b7d" "00000000");
}

// Every row must fail before the first byte goes out, since a reader could not recover from half a
// frame.
TEST(WriteFrameTest, BrokenLimitsLeaveOutputUntouched) {
  const std::string atLimit(kMaxMetaSize, ' ');
  const std::string overLimit(kMaxMetaSize + 1, ' ');
  struct Case {
    const char* name;
    std::string_view meta;
    ByteView body;
    const char* error;
  };
  const Case cases[] = {
      {"empty meta", "", {}, "empty meta"},
      {"meta over the limit", overLimit, {}, "meta too large (33554433 > 33554432)"},
      {"body over the limit", "{}", Zeros(kMaxBodySize + 1), "body too large (67108865 > 67108864)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesWriter w;
    auto st = writeFrame(w, c.meta, c.body);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_TRUE(w.bytes().empty());
  }

  FailingWriter sink(100);
  ASSERT_TRUE(writeFrame(sink, atLimit, Zeros(kMaxBodySize)));
  // The 8 is the two four-byte lengths, for a total of 100663304 bytes.
  EXPECT_EQ(sink.written, 8u + kMaxMetaSize + kMaxBodySize);
}

TEST(WriteFrameTest, StopsAtTheFirstWriteError) {
  // The two accepted writes carry the meta length and the meta; the third fails, and its error
  // comes back unchanged.
  FailingWriter w(2);
  auto st = writeFrame(w, "{}", AsBytes("body"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write stdout: broken pipe");
  EXPECT_EQ(Hex(w.out), "00000002" "7b7d");
}

// Stands in for any record: writeFrame needs only ToJson() to turn it into meta.
struct FixedMeta {
  std::string ToJson() const { return R"({"k":"v"})"; }
};

TEST(WriteFrameTest, SerializesAnyRecordWithToJson) {
  BytesWriter w;
  ASSERT_TRUE(writeFrame(w, FixedMeta{}, AsBytes("b")));
  auto f = ReadFrom({w.bytes()});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->meta.text(), R"({"k":"v"})");
  EXPECT_EQ(f->body.text(), "b");
}

}  // namespace
}  // namespace qarn::worker
