// RemoveOnInterrupt and the FileReplacer that relies on it: what an
// interrupted process leaves behind.
#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/interrupt.h"
#include "support/testutil.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace qarn::platform {
namespace {

using qarn::testing::TempDir;

size_t Entries(const TempDir& dir) {
  auto list = ListDir(dir.path());
  return list ? list->size() : 0;
}

TEST(FileReplacerTest, NothingAppearsBeforeCommitAndNothingStaysWithout) {
  TempDir dir;
  const std::string target = dir.File("out.bin");
  ASSERT_TRUE(WriteFile(target, AsBytes("old"), 0644));
  for (bool unnamed : {false, true}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    {
      auto r = FileReplacer::Create(target, 0644, {.unnamed = unnamed});
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_TRUE(r->Write(AsBytes("half")));
      // Unnamed on Linux: no name yet; else one temporary name.
#ifdef __linux__
      EXPECT_EQ(Entries(dir), unnamed ? 1u : 2u);
#else
      EXPECT_EQ(Entries(dir), 2u);
#endif
      EXPECT_EQ(*ReadFile(target), ToBytes("old"));
    }
    EXPECT_EQ(Entries(dir), 1u);
    EXPECT_EQ(*ReadFile(target), ToBytes("old"));
  }

  // Committed over an existing file, and to a name that did not exist.
  for (bool unnamed : {false, true}) {
    for (const std::string name : {"out.bin", "fresh.bin"}) {
      const std::string path = dir.File((unnamed ? "u-" : "") + name);
      if (name == "out.bin") {
        ASSERT_TRUE(WriteFile(path, AsBytes("old"), 0644));
      }
      auto r = FileReplacer::Create(path, 0644, {.unnamed = unnamed});
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_TRUE(r->Write(AsBytes("new")));
      ASSERT_TRUE(r->Commit());
      EXPECT_EQ(*ReadFile(path), ToBytes("new"));
    }
  }
  EXPECT_EQ(Entries(dir), 4u);
}

TEST(FileReplacerTest, MappedRangesReachTheFile) {
  TempDir dir;
  const std::string target = dir.File("mapped.bin");
  auto r = FileReplacer::Create(target, 0644, {.unnamed = true});
  ASSERT_TRUE(r) << r.error().message;
  const size_t size = 3 * 65536 + 17;
  if (auto st = r->Presize(size); !st) GTEST_SKIP() << "cannot reserve space here: " << st.error().message;
  // Unaligned ranges, written out of order.
  const std::pair<uint64_t, size_t> ranges[] = {{65536 + 5, 70000}, {0, 65536 + 5}, {65536 + 5 + 70000, 0}};
  for (auto [off, len] : ranges) {
    if (len == 0) len = size - off;
    auto m = r->MapRange(off, len);
    ASSERT_TRUE(m) << m.error().message;
    for (size_t i = 0; i < len; ++i) m->bytes()[i] = static_cast<uint8_t>((off + i) * 7);
  }
  EXPECT_FALSE(r->MapRange(size - 1, 2));
  ASSERT_TRUE(r->Commit());
  auto got = ReadFile(target);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), size);
  for (size_t i = 0; i < size; ++i) ASSERT_EQ((*got)[i], static_cast<uint8_t>(i * 7)) << i;
}

#ifndef _WIN32
// The temporary-name form (kept where unnamed files are not available) and
// a socket-like file registered directly: both gone after SIGTERM, and the
// process still ends by the signal.
TEST(RemoveOnInterruptDeathTest, RegisteredFilesGoOnSignals) {
  GTEST_FLAG_SET(death_test_style, "fast");  // forked: the child sees this TempDir
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    const std::string path = dir.File("agent.sock");
    EXPECT_EXIT(
        {
          auto guard = RemoveOnInterrupt::Register(path);
          if (!guard || !WriteFile(path, AsBytes("x"), 0600)) _exit(3);
          ::raise(sig);
          _exit(4);
        },
        ::testing::KilledBySignal(sig), "");
    EXPECT_FALSE(ReadFile(path)) << "signal " << sig;
  }
}

int g_previousCalls = 0;
void CountingHandler(int) { ++g_previousCalls; }

TEST(RemoveOnInterruptDeathTest, AnEarlierHandlerStillRunsAndReleasedPathsStay) {
  GTEST_FLAG_SET(death_test_style, "fast");  // forked: the child sees this TempDir
  TempDir dir;
  const std::string kept = dir.File("kept"), removed = dir.File("removed");
  EXPECT_EXIT(
      {
        ::signal(SIGTERM, CountingHandler);
        auto a = RemoveOnInterrupt::Register(kept);
        auto b = RemoveOnInterrupt::Register(removed);
        if (!a || !b || !WriteFile(kept, AsBytes("k"), 0600) || !WriteFile(removed, AsBytes("r"), 0600)) _exit(3);
        a->Release();
        ::raise(SIGTERM);
        // The earlier handler ran instead of the default action.
        _exit(g_previousCalls == 1 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(ReadFile(kept));
  EXPECT_FALSE(ReadFile(removed));
}
#endif

}  // namespace
}  // namespace qarn::platform
