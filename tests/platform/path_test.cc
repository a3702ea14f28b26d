/*
 * Checks the path functions through tables of input and expected text, one set for Windows and one
 * for other systems. Each row feeds the same path to several functions, so their answers can be
 * compared side by side, and a second table covers Join. The paths in the tables need not exist.
 * Absolute is tested on both kinds of system and is the one that depends on the working directory.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace qarn::platform {
namespace {

#ifdef _WIN32
// Windows paths: drive letters, either separator, shares and the \\?\ and
// \\.\ forms, whose volume part cleaning never touches.
TEST(Path, WindowsVolumesCleanDirBase) {
  // A rooted path cannot climb above its root, so C:\..\x cleans to C:\x. In c:x\..\.. nothing is
  // rooted: the first .. cancels x and the second stays, giving c:.. instead.
  struct Case {
    std::string in, vol, clean, dir, base;
  } cases[] = {
      {"C:\\a\\..\\b", "C:", "C:\\b", "C:\\", "b"},
      {"C:/a//b/", "C:", "C:\\a\\b", "C:\\a\\b", "b"},
      {"C:\\..\\x", "C:", "C:\\x", "C:\\", "x"},
      {"C:", "C:", "C:.", "C:.", "\\"},
      {"c:x\\..\\..", "c:", "c:..", "c:.", ".."},
      {"\\\\srv\\share\\a\\..\\b", "\\\\srv\\share", "\\\\srv\\share\\b", "\\\\srv\\share\\", "b"},
      {"//srv/share/x", "\\\\srv\\share", "\\\\srv\\share\\x", "\\\\srv\\share\\", "x"},
      {"\\\\srv\\share", "\\\\srv\\share", "\\\\srv\\share", "\\\\srv\\share", "\\"},
      {"\\\\?\\C:\\dir\\f.txt", "\\\\?\\C:", "\\\\?\\C:\\dir\\f.txt", "\\\\?\\C:\\dir", "f.txt"},
      {"\\\\?\\UNC\\srv\\share\\f", "\\\\?\\UNC\\srv\\share", "\\\\?\\UNC\\srv\\share\\f", "\\\\?\\UNC\\srv\\share\\",
       "f"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe", "\\\\.\\pipe\\name", "\\\\.\\pipe\\", "name"},
      {"\\x\\y", "", "\\x\\y", "\\x", "y"},
      {"a/b\\c", "", "a\\b\\c", "a\\b", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VolumeName(c.in), c.vol);
    EXPECT_EQ(Clean(c.in), c.clean);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Base(c.in), c.base);
  }
  // A bare share gets a separator before the next element and a bare drive does not, since C:x and
  // C:\x name different places.
  struct JoinCase {
    std::string a, b, out;
  } joins[] = {
      {"C:", "x", "C:x"},  // a bare drive stays relative to that drive
      {"C:\\", "x", "C:\\x"},
      {"C:\\a", "..\\..\\b", "C:\\b"},
      {"\\\\srv\\share", "x", "\\\\srv\\share\\x"},
      {"d", "e/f", "d\\e\\f"},
  };
  for (const auto& j : joins) EXPECT_EQ(Join(j.a, j.b), j.out) << j.a << " + " << j.b;
}

TEST(Path, WindowsWhatIsAbsolute) {
  for (const char* p : {"C:\\", "c:/x", "\\\\srv\\share\\x", "\\\\?\\C:\\x", "\\\\?\\UNC\\srv\\s\\x"}) {
    EXPECT_TRUE(IsAbsolute(p)) << p;
  }
  // Relative to a working directory: of the process, or of a drive.
  for (const char* p : {"", "x", "C:", "C:x", "\\x", "/x"}) EXPECT_FALSE(IsAbsolute(p)) << p;
}

#else
TEST(Path, CleanDirBaseJoin) {
  EXPECT_EQ(VolumeName("/a/b"), "");
  // The dir column holds the text before the last slash, not yet cleaned: for /a/../../b it is
  // /a/../.., which cleans to /. A trailing slash therefore leaves c inside the Dir of a//b/./c/,
  // while Base ignores that slash and also returns c.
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
  // Empty elements are left out, so an empty first part does not turn x/ into a rooted path.
  struct JoinCase {
    std::string a, b, out;
  } joins[] = {
      {"", "x/", "x"}, {"d", "", "d"}, {"d/", "/x", "d/x"}, {"/", "..", "/"}, {"a/b", "../c", "a/c"},
  };
  for (const auto& j : joins) EXPECT_EQ(Join(j.a, j.b), j.out) << j.a << " + " << j.b;
}

#endif

TEST(Path, AbsoluteIsRootedAndClean) {
  // The working directory is not known here, so only the tail is compared: the . is dropped and ..
  // cancels y, which leaves x last.
  auto a = Absolute("x/./y/..");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(IsAbsolute(*a));
  EXPECT_EQ(Base(*a), "x");
  EXPECT_EQ(*a, Clean(*a));
#ifdef _WIN32
  auto b = Absolute("C:/p//q/");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "C:\\p\\q");
  // A path rooted on the current drive gets that drive.
  auto c = Absolute("\\p");
  ASSERT_TRUE(c);
  // Which drive is current is unknown, so the length stands for it: a letter and a colon.
  EXPECT_EQ(VolumeName(*c).size(), 2u);
  EXPECT_EQ(c->substr(2), "\\p");
#else
  auto b = Absolute("/p//q/");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "/p/q");
#endif
}

}  // namespace
}  // namespace qarn::platform
