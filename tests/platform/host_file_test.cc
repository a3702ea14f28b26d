#include "platform/host_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/testutil.h"

namespace qarn::platform {
namespace {

TEST(ReadHostFile, ReadsRegularFilesUpToTheCap) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("a"), AsBytes("abc\n"), 0644));
  ASSERT_TRUE(WriteFile(dir.File("empty"), AsBytes(""), 0644));

  auto a = ReadHostFile(dir.File("a"), 4);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, "abc\n");
  auto empty = ReadHostFile(dir.File("empty"), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto big = ReadHostFile(dir.File("a"), 3);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "read " + dir.File("a") + ": file too large");
}

#ifdef _WIN32
TEST(ReadHostFile, RefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  auto d = ReadHostFile(dir.path(), 1024);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().cause, "not a regular file");
  auto nul = ReadHostFile("NUL", 1024);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().cause, "not a regular file");
  auto missing = ReadHostFile(dir.File("missing"), 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

// The Unix host paths ("/opt/...") would land on the current drive, where
// any user may create them: they count as absent, even when present.
TEST(ReadHostFile, DriveRelativePathsAreAbsent) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("planted"), AsBytes("x"), 0644));
  const std::string rooted = dir.path().substr(2) + "/planted";  // without "C:"
  ASSERT_EQ(rooted[0], '/');
  auto r = ReadHostFile(rooted, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
  EXPECT_FALSE(PathExists(rooted));
  EXPECT_TRUE(PathExists(dir.File("planted")));
}
#else
TEST(ReadHostFile, RefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  // A FIFO without a writer would block a plain open for reading.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  auto fifo = ReadHostFile(dir.File("fifo"), 1024);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().cause, "not a regular file");

  auto d = ReadHostFile(dir.path(), 1024);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().cause, "not a regular file");

  // A device that never ends.
  auto zero = ReadHostFile("/dev/zero", 1024);
  ASSERT_FALSE(zero);

  auto missing = ReadHostFile(dir.File("missing"), 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  auto under_file = ReadHostFile(dir.File("fifo") + "/x", 1024);
  ASSERT_FALSE(under_file);
}

#endif

TEST(PathExists, OnlyAMissingPathIsAbsent) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("f"), AsBytes("x"), 0644));
  EXPECT_TRUE(PathExists(dir.File("f")));
  EXPECT_TRUE(PathExists(dir.path()));
  EXPECT_FALSE(PathExists(dir.File("missing")));
  EXPECT_FALSE(PathExists(dir.File("f") + "/below"));
#ifndef _WIN32
  ASSERT_TRUE(MkdirAll(dir.File("locked/inner"), 0755));
  ASSERT_EQ(::chmod(dir.File("locked").c_str(), 0), 0);
  // Root reads through any permission bits; others get a permission error,
  // which still counts as existing.
  EXPECT_TRUE(PathExists(dir.File("locked/inner")));
  ASSERT_EQ(::chmod(dir.File("locked").c_str(), 0755), 0);
#endif
}

}  // namespace
}  // namespace qarn::platform
