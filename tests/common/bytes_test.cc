// ByteReader reads from either end; every read takes all it asks for or
// nothing, so a failed read leaves the cursor where it was.
#include <gtest/gtest.h>

#include "common/bytes.h"

namespace qarn {
namespace {

TEST(ByteReaderBack, ReadsFromTheEndAllOrNothing) {
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
  ByteReader r(data);
  uint32_t u32 = 0;
  // Reading from the back doesn't reverse the bytes: the last four, 09 0a 0b 0c, are still
  // little-endian and give 0x0c0b0a09.
  ASSERT_TRUE(r.BackU32Le(&u32));
  EXPECT_EQ(u32, 0x0c0b0a09u);
  uint64_t u64 = 0;
  ASSERT_TRUE(r.BackU64Le(&u64));
  EXPECT_EQ(u64, 0x0807060504030201u);
  EXPECT_TRUE(r.empty());

  // The first three cases ask for one byte more than the reader holds. SIZE_MAX would slip past a
  // bounds check that adds the count to an offset and wraps around.
  struct Case {
    const char* what;
    size_t size;
    bool (*read)(ByteReader&);
  } cases[] = {
      {"u32 from 3 bytes", 3, [](ByteReader& x) { uint32_t v = 0; return x.BackU32Le(&v); }},
      {"u64 from 7 bytes", 7, [](ByteReader& x) { uint64_t v = 0; return x.BackU64Le(&v); }},
      {"5 bytes from 4", 4, [](ByteReader& x) { ByteView v; return x.BackBytes(5, &v); }},
      {"a huge count", 4, [](ByteReader& x) { ByteView v; return x.BackBytes(SIZE_MAX, &v); }},
  };
  for (const Case& c : cases) {
    ByteReader short_reader(ByteView(data).first(c.size));
    EXPECT_FALSE(c.read(short_reader)) << c.what;
    EXPECT_EQ(short_reader.remaining(), c.size) << c.what;
  }
}

TEST(ByteReaderBack, MeetsTheFrontReads) {
  const Bytes data = {0xaa, 0x01, 0x02, 0x03, 0xbb};
  ByteReader r(data);
  uint8_t first = 0;
  ByteView last;
  ASSERT_TRUE(r.U8(&first));
  ASSERT_TRUE(r.BackBytes(1, &last));
  EXPECT_EQ(first, 0xaa);
  EXPECT_EQ(last[0], 0xbb);
  ByteView middle;
  // Three bytes remain between the two cursors, so asking for four must not reach back over the
  // byte U8 took. The read of three below succeeds only if this failure consumed nothing.
  EXPECT_FALSE(r.BackBytes(4, &middle));
  ASSERT_TRUE(r.BackBytes(3, &middle));
  EXPECT_EQ(Bytes(middle.begin(), middle.end()), (Bytes{0x01, 0x02, 0x03}));
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace qarn
