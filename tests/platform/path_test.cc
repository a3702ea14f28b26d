#include "platform/path.h"

#include <gtest/gtest.h>

namespace qarn::platform {
namespace {

TEST(Path, CleanDirBaseJoin) {
  struct Case {
    std::string in, clean, dir, base;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a", "a", ".", "a"},
      {"a/b/c", "a/b/c", "a/b", "c"},
      {"a//b/./c/", "a/b/c", "a/b/c", "c"},
      {"/a/../../b", "/b", "/a/../..", "b"},
      {"../a/..", "..", "../a", ".."},
      {"a/../../b", "../b", "a/../..", "b"},
      {"//x//", "/x", "/x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.clean);
    // Dir cleans what it returns; compare against the cleaned expectation.
    EXPECT_EQ(Dir(c.in), Clean(c.dir));
    EXPECT_EQ(Base(c.in), c.base);
  }
  struct JoinCase {
    std::string a, b, out;
  } joins[] = {
      {"", "x/", "x"}, {"d", "", "d"}, {"d/", "/x", "d/x"}, {"/", "..", "/"}, {"a/b", "../c", "a/c"},
  };
  for (const auto& j : joins) EXPECT_EQ(Join(j.a, j.b), j.out) << j.a << " + " << j.b;
}

TEST(Path, AbsoluteIsRootedAndClean) {
  auto a = Absolute("x/./y/..");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(IsAbsolute(*a));
  EXPECT_EQ(Base(*a), "x");
  EXPECT_EQ(*a, Clean(*a));
  auto b = Absolute("/p//q/");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "/p/q");
}

}  // namespace
}  // namespace qarn::platform
