/*
 * Tests buffered reading and writing against in-memory ends whose behaviour the test sets: a
 * source that delivers in small steps and a destination that records what reaches it. Both can be
 * made to fail, which shows when an error surfaces and whether it arrives unchanged. The read
 * tests tell a clean end from a cut-off one and count calls on the source; the write tests look at
 * the recorded writes before and after a flush. The source or destination is declared before the
 * buffered object, which works through it.
 */
#include "platform/buffered.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace qarn::platform {
namespace {

// TrickleReader hands out its data at most `step` bytes per read, counts the
// reads, and can fail after its data is used up.
class TrickleReader : public Reader {
 public:
  TrickleReader(Bytes data, size_t step, bool failAtEnd = false)
      : data_(std::move(data)), step_(step), failAtEnd_(failAtEnd) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    ++reads;
    // The failure is tested only once the data is used up, so the bytes before it are always
    // delivered first. Without failAtEnd the same position yields 0, which stands for a clean end.
    if (pos_ == data_.size() && failAtEnd_) return Fail(Error("read stdin: input/output error", ErrorKind::kIo));
    // The smallest limit wins: with 5 bytes left, a step of 7 and room for 16, n is 5. So pos_
    // never passes data_.size() and the subtraction cannot wrap.
    size_t n = std::min({out.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, out.begin());
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  Bytes data_;
  size_t step_;
  bool failAtEnd_;
  size_t pos_ = 0;
};

// Values wrap after 255, so byte 256 is 0 again; a lost or repeated byte shifts the pattern and
// shows up in a comparison.
Bytes Sequence(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

TEST(BufferedReaderTest, ReadFullTellsCleanEndFromTruncation) {
  struct Case {
    size_t available;
    size_t want;
    ErrorKind kind;  // kGeneric: success
  };
  const Case cases[] = {
      {0, 4, ErrorKind::kEof},           {3, 4, ErrorKind::kUnexpectedEof},
      {4, 4, ErrorKind::kGeneric},       {10, 4, ErrorKind::kGeneric},
      {1, 1, ErrorKind::kGeneric},       {200000, 150000, ErrorKind::kGeneric},
      {100000, 150000, ErrorKind::kUnexpectedEof},
  };
  for (const Case& c : cases) {
    // The largest step exceeds every case's data, so there only the reader's request and the
    // remaining data limit a read; steps 1 and 7 force many short reads for one ReadFull.
    for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << "available=" << c.available << " want=" << c.want << " step=" << step);
      Bytes data = Sequence(c.available);
      TrickleReader src(data, step);
      BufferedReader in(src, 16);
      Bytes got(c.want);
      auto st = in.ReadFull(got);
      if (c.kind == ErrorKind::kGeneric) {
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, c.kind);
        EXPECT_EQ(st.error().message, c.kind == ErrorKind::kEof ? "EOF" : "unexpected EOF");
      }
    }
  }
}

TEST(BufferedReaderTest, ConsecutiveReadsContinueWhereTheLastStopped) {
  Bytes data = Sequence(1000);
  TrickleReader src(data, 13);
  BufferedReader in(src, 64);
  Bytes got;
  // The sizes add up to 1000, the whole source, and lie below, at and above the 64-byte buffer.
  // The one-byte read afterwards therefore starts exactly at the end and must report kEof.
  for (size_t n : {size_t{4}, size_t{100}, size_t{1}, size_t{64}, size_t{831}}) {
    Bytes part(n);
    ASSERT_TRUE(in.ReadFull(part));
    Append(got, part);
  }
  EXPECT_EQ(got, data);
  Bytes more(1);
  EXPECT_EQ(in.ReadFull(more).error().kind, ErrorKind::kEof);
}

TEST(BufferedReaderTest, LargeReadsGoStraightIntoTheCallersMemory) {
  Bytes data = Sequence(1 << 20);
  TrickleReader src(data, 1 << 20);
  BufferedReader in(src, 64 * 1024);
  Bytes got(data.size());
  ASSERT_TRUE(in.ReadFull(got));
  EXPECT_EQ(got, data);
  // The step equals the data size, so one read can fill the request. Going through the 64 KiB
  // buffer would take at least 16.
  EXPECT_EQ(src.reads, 1);
}

TEST(BufferedReaderTest, SourceErrorsPassThroughUnchanged) {
  // Five of the eight bytes arrive before the error, yet the result must stay kIo and not turn
  // into kUnexpectedEof.
  TrickleReader src(Sequence(5), 5, /*failAtEnd=*/true);
  BufferedReader in(src, 16);
  Bytes got(8);
  auto st = in.ReadFull(got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "read stdin: input/output error");
  EXPECT_EQ(st.error().kind, ErrorKind::kIo);
}

// RecordingWriter keeps every write it was given and can fail from the n-th on.
class RecordingWriter : public Writer {
 public:
  explicit RecordingWriter(int failFrom = -1) : failFrom_(failFrom) {}
  Result<size_t> Write(ByteView in) override {
    // Failed writes are not recorded, so the count stands still and every later write fails too. A
    // failFrom of 0 fails the very first write, and a negative one turns failing off.
    if (failFrom_ >= 0 && int(writes.size()) >= failFrom_) return Fail(Error("write stdout: broken pipe", ErrorKind::kIo));
    writes.emplace_back(in.begin(), in.end());
    return in.size();
  }
  // A gathered write is recorded as one write of both pieces.
  Result<size_t> WriteGather(ByteView first, ByteView second) override {
    ++gathers;
    Bytes both(first.begin(), first.end());
    Append(both, second);
    return Write(both);
  }
  Bytes All() const {
    Bytes all;
    for (const auto& w : writes) Append(all, w);
    return all;
  }
  std::vector<Bytes> writes;
  int gathers = 0;

 private:
  int failFrom_;
};

TEST(BufferedWriterTest, KeepsBytesUntilFlushAndPreservesOrder) {
  Bytes data = Sequence(5000);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{65}, size_t{4999}}) {
    SCOPED_TRACE(piece);
    RecordingWriter dst;
    BufferedWriter out(dst, 64);
    for (size_t off = 0; off < data.size(); off += piece) {
      // The last piece may be shorter: pieces of 64 leave 8 bytes after 78 rounds.
      size_t n = std::min(piece, data.size() - off);
      auto w = out.Write(ByteView(data).subspan(off, n));
      ASSERT_TRUE(w);
      EXPECT_EQ(*w, n);
    }
    // This has to run before Flush, which may pass on a short remainder.
    for (const auto& w : dst.writes) EXPECT_GE(w.size(), 64u);  // only full buffers or large writes
    ASSERT_TRUE(out.Flush());
    EXPECT_EQ(dst.All(), data);
    EXPECT_EQ(out.Buffered(), 0u);
  }
}

TEST(BufferedWriterTest, SmallWritesStayInMemoryUntilFlush) {
  RecordingWriter dst;
  BufferedWriter out(dst);
  ASSERT_TRUE(out.Write(AsBytes("head")));
  ASSERT_TRUE(out.Write(AsBytes("tail")));
  EXPECT_TRUE(dst.writes.empty());
  ASSERT_TRUE(out.Flush());
  ASSERT_EQ(dst.writes.size(), 1u);
  EXPECT_EQ(AsChars(dst.writes[0]), "headtail");
}

TEST(BufferedWriterTest, LargeWriteAfterBufferedBytesIsOneGatheredWrite) {
  // A response frame: a small header, then a body larger than the buffer,
  // which reaches the destination with the header in one call, uncopied.
  const Bytes body = Sequence(200);
  RecordingWriter dst;
  BufferedWriter out(dst, 64);
  ASSERT_TRUE(out.Write(AsBytes("head")));
  ASSERT_TRUE(out.Write(body));
  EXPECT_EQ(dst.gathers, 1);
  ASSERT_EQ(dst.writes.size(), 1u);
  EXPECT_EQ(out.Buffered(), 0u);
  Bytes want = ToBytes("head");
  Append(want, body);
  EXPECT_EQ(dst.writes[0], want);

  // Through a writer without its own gathering, the same bytes in order.
  struct Plain : Writer {
    Bytes all;
    Result<size_t> Write(ByteView in) override {
      Append(all, in);
      return in.size();
    }
  } plain;
  // Plain does not override WriteGather and so uses the one inherited from Writer; only the bytes
  // and their order are compared here.
  BufferedWriter viaPlain(plain, 64);
  ASSERT_TRUE(viaPlain.Write(AsBytes("head")));
  ASSERT_TRUE(viaPlain.Write(body));
  EXPECT_EQ(plain.all, want);

  RecordingWriter failing(/*failFrom=*/0);
  BufferedWriter broken(failing, 64);
  // Four bytes fit the buffer, so this succeeds although the destination fails from its first
  // write; the error comes out with the body.
  ASSERT_TRUE(broken.Write(AsBytes("head")));
  auto st = broken.Write(body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write stdout: broken pipe");
  EXPECT_FALSE(broken.Flush()) << "the error sticks";
}

TEST(BufferedWriterTest, FirstErrorSticksAndStopsFurtherOutput) {
  RecordingWriter dst(/*failFrom=*/0);
  BufferedWriter out(dst, 8);
  ASSERT_TRUE(out.Write(AsBytes("1234")));
  auto st = out.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write stdout: broken pipe");
  // One byte would fit the 8-byte buffer even beside the four unsent ones, so the refusal comes
  // from the remembered error.
  EXPECT_FALSE(out.Write(AsBytes("x")));
  EXPECT_FALSE(out.Flush());
  EXPECT_TRUE(dst.writes.empty());
}

}  // namespace
}  // namespace qarn::platform
