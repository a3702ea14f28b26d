#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#ifdef _WIN32
#include <windows.h>
#endif
#include <thread>
#include <vector>

#include "platform/append_file.h"
#include "platform/file.h"
#include "platform/host_file.h"
#include "support/testutil.h"

namespace qarn::platform {
namespace {

TEST(OsError, MessageCauseAndKind) {
  struct Case {
    OsCode code;
    std::string cause;
    ErrorKind kind;
  } cases[] = {
#ifdef _WIN32
      // The common failures read as on POSIX systems.
      {ERROR_FILE_NOT_FOUND, "no such file or directory", ErrorKind::kNotFound},
      {ERROR_PATH_NOT_FOUND, "no such file or directory", ErrorKind::kNotFound},
      {ERROR_DIRECTORY, "not a directory", ErrorKind::kNotFound},
      {ERROR_ACCESS_DENIED, "permission denied", ErrorKind::kIo},
      {ERROR_NO_DATA, "broken pipe", ErrorKind::kIo},
      {ERROR_BROKEN_PIPE, "broken pipe", ErrorKind::kIo},
      {ERROR_DISK_FULL, "no space left on device", ErrorKind::kIo},
#else
      {ENOENT, "no such file or directory", ErrorKind::kNotFound},
      {ENOTDIR, "not a directory", ErrorKind::kNotFound},
      {EACCES, "permission denied", ErrorKind::kIo},
      {EPIPE, "broken pipe", ErrorKind::kIo},
      {ENOSPC, "no space left on device", ErrorKind::kIo},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    Error e = PathError("open", "/a/b", c.code);
    EXPECT_EQ(e.message, "open /a/b: " + c.cause);
    EXPECT_EQ(e.cause, c.cause);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(OsError("write stdout", c.code).message, "write stdout: " + c.cause);
  }
  EXPECT_EQ(InvalidPathError("open", "x").message, "open x: invalid argument");
#ifdef _WIN32
  // Other codes take the system's text as one lower-case line without the
  // final full stop.
  const std::string text = OsErrorText(ERROR_BAD_FORMAT);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_FALSE(text[0] >= 'A' && text[0] <= 'Z') << text;
  EXPECT_NE(text.back(), '.') << text;
#endif
}

// Every facility reports through the one mapping: a missing file is kNotFound
// whether it is opened, listed or run.
TEST(OsError, FacilitiesAgreeOnNotFound) {
  const std::string missing = "/nonexistent-qarn-dir/file";
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + missing + ": no such file or directory");
  EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
  auto l = ListDir(missing);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::kNotFound);
  auto through = ReadFile("/etc/passwd/x");  // a path through a regular file
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, ErrorKind::kNotFound);
}

// Log files and path checks read the same rule: a missing directory and a
// path through a regular file are both "not found", with the one reason text.
TEST(OsError, LogFilesAndPathChecksAgreeOnNotFound) {
  qarn::testing::TempDir dir;
  const std::string plain = dir.File("plain.log");
  ASSERT_TRUE(AppendFile::Open(plain, 0644));
  const std::string missing = dir.File("absent/x.log");
  const std::string through = plain + "/x.log";

  auto a = AppendFile::Open(missing, 0644);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "open " + missing + ": no such file or directory");
  EXPECT_EQ(a.error().cause, "no such file or directory");
  EXPECT_EQ(a.error().kind, ErrorKind::kNotFound);
  auto b = AppendFile::Open(through, 0644);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ErrorKind::kNotFound) << b.error().message;

  EXPECT_TRUE(PathExists(plain));
  EXPECT_FALSE(PathExists(missing));
  EXPECT_FALSE(PathExists(through));
}

// The reason text comes from a per-call buffer: threads asking for different
// codes at once each get their own text.
TEST(OsError, TextIsThreadSafe) {
  std::vector<std::jthread> threads;
  std::vector<int> bad(4, 0);
#ifdef _WIN32
  // Two from the table, two from the system's message table.
  const OsCode codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_FUNCTION, ERROR_BAD_FORMAT};
#else
  const OsCode codes[] = {ENOENT, EACCES, EPIPE, ENOSPC};
#endif
  std::vector<std::string> want;
  for (OsCode c : codes) want.push_back(OsErrorText(c));
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (OsErrorText(codes[t]) != want[t]) ++bad[t];
      }
    });
  }
  threads.clear();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace qarn::platform
