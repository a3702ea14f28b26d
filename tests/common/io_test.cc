/*
 * Drives WriteAll with a stub writer and checks that a single Write call decides the outcome: a
 * full count is success, a smaller one becomes "short write", and the writer's own error passes
 * through.
 */
#include "common/io.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

// StubWriter accepts at most `limit` bytes per call, or fails every call.
class StubWriter : public Writer {
 public:
  StubWriter(size_t limit, bool fail) : limit_(limit), fail_(fail) {}
  Result<size_t> Write(ByteView in) override {
    ++calls;
    if (fail_) return Fail(Error("write x: no space left on device", ErrorKind::kIo));
    // With limit 3 and five bytes it keeps 1, 2, 3 and returns 3. That is a successful Write with
    // a low count, which WriteAll has to turn into an error.
    size_t n = std::min(limit_, in.size());
    got.insert(got.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Bytes got;
  int calls = 0;

 private:
  size_t limit_;
  bool fail_;
};

TEST(WriteAll, PassesAllBytesOrReportsWhy) {
  const Bytes data = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    size_t limit;
    bool fail;
    std::string error;  // empty: success
  } cases[] = {
      {"whole", 100, false, ""},
      {"short", 3, false, "short write"},
      {"nothing taken", 0, false, "short write"},
      {"writer error", 100, true, "write x: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubWriter w(c.limit, c.fail);
    auto st = WriteAll(w, data);
    EXPECT_EQ(w.calls, 1) << "one call, never a retry of a short write";
    if (c.error.empty()) {
      ASSERT_TRUE(st);
      EXPECT_EQ(w.got, data);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.error);
      // A short write carries the same kind as the writer's own failure.
      EXPECT_EQ(st.error().kind, ErrorKind::kIo);
    }
  }
}

}  // namespace
}  // namespace qarn
