#include "platform/append_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/file.h"
#include "support/testutil.h"

namespace qarn::platform {
namespace {

std::string Content(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return "<" + data.error().message + ">";
  return std::string(data->begin(), data->end());
}

// Two files open on one path both add at its end, a reopened file keeps what
// was written, and the handle follows a move: the moved-from file is closed
// and the moved-to one goes on writing to the same file.
TEST(AppendFileTest, WritesLandAtTheEndAndFollowAMove) {
  qarn::testing::TempDir dir;
  const std::string path = dir.File("a.log");
  {
    auto f = AppendFile::Open(path, 0644);
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_TRUE(f->Write(AsBytes("one\n")));
  }
  auto a = AppendFile::Open(path, 0644);
  auto b = AppendFile::Open(path, 0644);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Write(AsBytes("two\n")));
  ASSERT_TRUE(b->Write(AsBytes("three\n")));

  AppendFile moved = std::move(*a);
  EXPECT_FALSE(a->is_open());
  ASSERT_TRUE(moved.is_open());
  EXPECT_EQ(moved.path(), path);
  ASSERT_TRUE(moved.Write(AsBytes("four\n")));
  *b = std::move(moved);  // closes b's own handle, takes the moved one
  EXPECT_FALSE(moved.is_open());
  ASSERT_TRUE(b->Write(AsBytes("five\n")));
  EXPECT_EQ(Content(path), "one\ntwo\nthree\nfour\nfive\n");
}

TEST(AppendFileTest, WriteAfterCloseFailsAndLeavesTheFile) {
  qarn::testing::TempDir dir;
  const std::string path = dir.File("b.log");
  auto f = AppendFile::Open(path, 0644);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write(AsBytes("kept\n")));
  f->Close();
  EXPECT_FALSE(f->is_open());
  f->Close();  // a second close does nothing
  auto st = f->Write(AsBytes("lost\n"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write " + path + ": file already closed");
  EXPECT_EQ(Content(path), "kept\n");

  AppendFile never;
  EXPECT_FALSE(never.is_open());
  EXPECT_FALSE(never.Write(AsBytes("x")));
}

}  // namespace
}  // namespace qarn::platform
