#include "worker/sign/glob.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/file.h"
#include "support/testutil.h"

namespace qarn::sign {
namespace {

using qarn::testing::TempDir;

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      // `*` and `?` stay inside one segment.
      {"/a/*.js", "/a/x.js", true},
      {"/a/*.js", "/a/b/x.js", false},
      {"/a/*", "/a/.hidden", true},
      {"/a/?.js", "/a/é.js", true},  // one character, not one byte
      {"/a/?.js", "/a/xy.js", false},
      {"/a?b", "/a/b", false},
      // The whole path must match.
      {"*.js", "/a/x.js", false},
      {"/a/x", "/a/x.js", false},
      // Classes.
      {"/[a-c]", "/b", true},
      {"/[a-c]", "/d", false},
      {"/[!a-c]", "/d", true},
      {"/[^a-c]", "/a", false},
      {"/[xyz-]", "/-", true},
      {"/[\\]]", "/]", true},
      {"/[!/]", "//", false},
      // Braces, nested, and alternatives holding slashes.
      {"/a/*.{js,css}", "/a/x.css", true},
      {"/a/*.{js,css}", "/a/x.html", false},
      {"/a/{b,c{d,e}}/f", "/a/ce/f", true},
      {"/a/{b,c{d,e}}/f", "/a/c/f", false},
      {"/a/{b/c,d}/e", "/a/b/c/e", true},
      {"/a/{,x}y", "/a/y", true},
      // `**` is any number of whole segments, including none.
      {"**/*.js", "/a/b/c.js", true},
      {"/a/**/c.js", "/a/c.js", true},
      {"/a/**/c.js", "/a/b/d/c.js", true},
      {"/a/**", "/a/b/c", true},
      {"/a/**", "/a", true},
      {"/a/**/**/c", "/a/c", true},
      {"/a/b**/c", "/a/b/x/c", false},  // not a whole segment: a plain star
      {"/a/b**/c", "/a/bxx/c", true},
      // Escapes.
      {"/a/\\*", "/a/*", true},
      {"/a/\\*", "/a/x", false},
      // Malformed patterns match nothing.
      {"/a/[bc", "/a/[bc", false},
      {"/a/{b,c", "/a/b", false},
      {"/a/[]", "/a/[]", false},
      {"/a/x\\", "/a/x\\", false},
      {"/{a,[}/x", "/a/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
}

TEST(GlobMatch, BraceExplosionIsRejected) {
  std::string pattern = "/";
  for (int i = 0; i < 11; ++i) pattern += "{a,b}";  // 2048 alternatives
  EXPECT_FALSE(GlobPattern(pattern).valid());
  EXPECT_TRUE(GlobPattern("/{a,b}{a,b}").valid());
}

class GlobFilesTest : public ::testing::Test {
 protected:
  void touch(const std::string& rel) {
    std::string path = dir_.File(rel);
    ASSERT_TRUE(platform::MkdirAll(platform::Dir(path), 0755));
    ASSERT_TRUE(platform::WriteFile(path, AsBytes("x"), 0644));
  }
  std::vector<std::string> glob(const std::string& pattern, const std::vector<std::string>& ignore = {}) {
    auto r = GlobFiles(dir_.path(), pattern, ignore);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> rel;
    if (r) {
      for (const std::string& p : *r) {
        rel.push_back(p.substr(dir_.path().size() + 1));
#ifdef _WIN32
        // Found paths are joined with the system's separator.
        std::replace(rel.back().begin(), rel.back().end(), '\\', '/');
#endif
      }
    }
    return rel;
  }
  TempDir dir_;
};

TEST_F(GlobFilesTest, LexicalDepthFirstOrderAndNoDirectories) {
  touch("z.js");
  touch("sub/b.js");
  touch("a.js");
  touch("sub/deeper/c.txt");
  ASSERT_TRUE(platform::MkdirAll(dir_.File("dir.js"), 0755));  // a directory that matches
  EXPECT_EQ(glob("**/*.js"), (std::vector<std::string>{"a.js", "sub/b.js", "z.js"}));
  EXPECT_EQ(glob(dir_.path() + "/*"), (std::vector<std::string>{"a.js", "z.js"}));
  EXPECT_EQ(glob("**"), (std::vector<std::string>{"a.js", "sub/b.js", "sub/deeper/c.txt", "z.js"}));
  EXPECT_TRUE(glob("*.js").empty());  // relative patterns never match absolute paths
}

TEST_F(GlobFilesTest, IgnoredDirectoriesArePruned) {
  touch("a.js");
  touch("node_modules/m.js");
  touch("node_modules/deep/n.js");
  touch("src/keep.js");
  touch("src/skip.min.js");
  EXPECT_EQ(glob("**/*.js", {"**/node_modules", "**/*.min.js"}), (std::vector<std::string>{"a.js", "src/keep.js"}));
  // The root itself ignored: nothing at all.
  EXPECT_TRUE(glob("**/*.js", {dir_.path()}).empty());
}

TEST_F(GlobFilesTest, LinksAreNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need developer mode or a privilege on Windows";
#else
  touch("real/x.js");
  ASSERT_EQ(::symlink(dir_.File("real").c_str(), dir_.File("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.File("real/x.js").c_str(), dir_.File("file_link.js").c_str()), 0);
  // The directory link is a non-directory entry and is not descended; a link
  // to a file is reported as an entry of its own.
  EXPECT_EQ(glob("**/*.js"), (std::vector<std::string>{"file_link.js", "real/x.js"}));
  EXPECT_EQ(glob("**/link"), (std::vector<std::string>{"link"}));
#endif
}

TEST_F(GlobFilesTest, WalkErrorsAreReturned) {
  auto missing = GlobFiles(dir_.File("absent"), "**", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);

#ifdef _WIN32
  GTEST_SKIP() << "no permission bits on Windows";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable directories";
  touch("locked/x.js");
  ASSERT_EQ(::chmod(dir_.File("locked").c_str(), 0), 0);
  auto r = GlobFiles(dir_.path(), "**", {});
  ::chmod(dir_.File("locked").c_str(), 0755);
  EXPECT_FALSE(r);
  // An ignored unreadable directory is never opened.
  ASSERT_EQ(::chmod(dir_.File("locked").c_str(), 0), 0);
  auto ignored = GlobFiles(dir_.path(), "**", {"**/locked"});
  ::chmod(dir_.File("locked").c_str(), 0755);
  EXPECT_TRUE(ignored);
#endif
}

}  // namespace
}  // namespace qarn::sign
