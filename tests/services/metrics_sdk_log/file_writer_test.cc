/*
 * Drives FileWriter through real files in a temporary directory, with a clock that moves when a
 * test moves it. Each test opens a writer on a base path and writes records. It then reads back
 * the segment files, named by local date and hour, and where links can be made the symlink at the
 * base path that points to the current segment. Records sit in a buffer until a flush, a full
 * buffer, a rotation or Close pushes them out, so tests flush or wait before they read.
 */
#include "services/metrics_sdk_log/file_writer.h"

#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "services/metrics_sdk_log/logger.h"
#include "support/testutil.h"

namespace qarn::metrics_sdk_log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// File names carry local time; the tests pin the zone so names are known.
class FileWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The zone must be set before the tzset call below, which is what makes the C library read TZ
    // again.
    qarn::testing::SetEnv("TZ", "UTC");
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
  }

  // 2024-05-06 23:59:59 UTC, moved by the tests.
  std::shared_ptr<std::atomic<int64_t>> now_ms = std::make_shared<std::atomic<int64_t>>(1715039999000);
  FileWriter::Options Opts(RotationWindow w = RotationWindow::kDaily, int max_files = 0) {
    FileWriter::Options o;
    o.window = w;
    o.max_files = max_files;
    // The lambda holds its own reference to the counter, so the clock stays usable for as long as
    // the writer keeps the function. The counter is atomic, so any thread may read it while a test
    // moves it.
    o.clock = [now = now_ms] { return system_clock::time_point(std::chrono::milliseconds(now->load())); };
    return o;
  }
  // Links need a privilege or developer mode on Windows (Wine makes none):
  // without one the writer goes on without its link, and the checks of the
  // link are left out.
  static bool HasLink(const std::string& base) {
#ifdef _WIN32
    // Asks the file system whether the link is there. Elsewhere the answer is a fixed true, so
    // that a missing link fails the test instead of skipping its checks.
    return fs::is_symlink(base);
#else
    (void)base;
    return true;
#endif
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  qarn::testing::TempDir dir;
};

TEST_F(FileWriterTest, BuffersUntilFlushAndKeepsTheLink) {
  const std::string base = dir.File("logs/app.log");  // the directory is created
  auto w = FileWriter::Open(base, Opts());
  ASSERT_TRUE(w) << w.error().message;
  // The suffix carries the hour of opening, 23, even though the default window here is daily.
  const std::string file = base + ".2024-05-06_23";
  EXPECT_EQ(fs::path((*w)->CurrentFile()), fs::path(file));
  if (HasLink(base)) {
    ASSERT_TRUE(fs::is_symlink(base));
    // The link's target is the bare file name, not a path.
    EXPECT_EQ(fs::read_symlink(base), "app.log.2024-05-06_23");
  }
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif

  // A line feed is added only where the record lacks one: "one" gains it, "two\n" stays as it is.
  ASSERT_TRUE((*w)->Write("one"));
  ASSERT_TRUE((*w)->Write("two\n"));
  EXPECT_EQ(Read(file), "");  // still buffered
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(Read(HasLink(base) ? base : file), "one\ntwo\n");  // read through the link

  // A record that would pass the buffer's threshold pushes what is there first.
  const std::string big(3000, 'x');
  // Each record takes 3001 bytes with its line feed. The first one waits in the buffer; the second
  // would bring it to 6002, so the first goes to the file and the second stays behind, which is
  // why the file shows just one of them.
  ASSERT_TRUE((*w)->Write(big));
  ASSERT_TRUE((*w)->Write(big));
  EXPECT_EQ(Read(file), "one\ntwo\n" + big + "\n");
  (*w)->Close();
}

TEST_F(FileWriterTest, DailyRotationAtMidnight) {
  const std::string base = dir.File("app.log");
  auto w = FileWriter::Open(base, Opts());
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE((*w)->Write("before midnight"));
  *now_ms += 2000;  // 2024-05-07 00:00:01
  // The time is checked on Write: this call finds a new day, and the old segment's buffered text
  // must reach the old file before the switch. No flush is made in between, so a lost buffer would
  // show below.
  ASSERT_TRUE((*w)->Write("after midnight"));
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(Read(base + ".2024-05-06_23"), "before midnight\n");
  EXPECT_EQ(Read(base + ".2024-05-07_00"), "after midnight\n");
  if (HasLink(base)) {
    EXPECT_EQ(fs::read_symlink(base), "app.log.2024-05-07_00");
  }

  // Daily: a new hour of the same day stays in the same file.
  *now_ms += 3600 * 1000;
  // The clock reads 01:00:01 now, yet no "_01" file is due, because the daily window compares days
  // and not the hour in the name.
  ASSERT_TRUE((*w)->Write("an hour later"));
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(Read(base + ".2024-05-07_00"), "after midnight\nan hour later\n");
  (*w)->Close();
}

TEST_F(FileWriterTest, HourlyRotationKeepsTheNewestFiles) {
  const std::string base = dir.File("h.log");
  auto w = FileWriter::Open(base, Opts(RotationWindow::kHourly, 2));
  ASSERT_TRUE(w) << w.error().message;
  std::ofstream(dir.File("h.log.notes")).put('x');  // not a log segment: left alone
  for (int i = 0; i < 4; ++i) {
    // One record per hour: r0 goes to 05-06_23, r1 to 05-07_00, r2 to _01 and r3 to _02. With two
    // files kept, the first two segments are gone at the end.
    ASSERT_TRUE((*w)->Write("r" + std::to_string(i)));
    *now_ms += 3600 * 1000;
  }
  // The clock has already reached 03:59:59, but a flush does not rotate; otherwise a "_03" file
  // would join the list.
  ASSERT_TRUE((*w)->Flush());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"h.log.2024-05-07_01", "h.log.2024-05-07_02", "h.log.notes"};
  if (HasLink(base)) want.insert(want.begin(), "h.log");
  EXPECT_EQ(names, want);
  EXPECT_EQ(Read(HasLink(base) ? base : (*w)->CurrentFile()), "r3\n");
  (*w)->Close();
}

TEST_F(FileWriterTest, FailedSwitchStaysOnTheOldFile) {
  const std::string base = dir.File("app.log");
  auto w = FileWriter::Open(base, Opts());
  ASSERT_TRUE(w) << w.error().message;
  fs::create_directory(base + ".2024-05-07_00");  // the next file's name is taken
  *now_ms += 2000;
  // The switch due at 00:00:01 fails on the directory, and the write still succeeds on the segment
  // already open.
  ASSERT_TRUE((*w)->Write("kept"));
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(Read(base + ".2024-05-06_23"), "kept\n");
  if (HasLink(base)) {
    EXPECT_EQ(fs::read_symlink(base), "app.log.2024-05-06_23");
  }
  fs::remove(base + ".2024-05-07_00");
  // The clock has not moved since the failure, so a failed switch must not count the new window as
  // reached.
  ASSERT_TRUE((*w)->Write("moved on"));  // the next write tries again
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(Read(base + ".2024-05-07_00"), "moved on\n");
  (*w)->Close();
}

TEST_F(FileWriterTest, BackgroundFlushAndClose) {
  const std::string base = dir.File("bg.log");
  FileWriter::Options o = Opts();
  // The test's clock stands still here, so this interval has to run on real time.
  o.flush_interval = std::chrono::milliseconds(20);
  auto w = FileWriter::Open(base, o);
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE((*w)->Write("flushed by the task"));
  // No Flush call: the task writes it out (waited for, not timed).
  const std::string file = (*w)->CurrentFile();
  for (int i = 0; i < 1000 && Read(file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Read(file), "flushed by the task\n");

  // Close flushes what is left; later writes fail.
  FileWriter::Options slow = Opts();
  // An hour's interval rules out the periodic flush: text that appears within the wait below,
  // about ten seconds at most, comes from Close.
  slow.flush_interval = std::chrono::hours(1);
  auto w2 = FileWriter::Open(dir.File("close.log"), slow);
  ASSERT_TRUE(w2);
  ASSERT_TRUE((*w2)->Write("last"));
  const std::string file2 = (*w2)->CurrentFile();
  (*w2)->Close();
  for (int i = 0; i < 1000 && Read(file2).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Read(file2), "last\n");
  EXPECT_FALSE((*w2)->Write("late"));
  (*w)->Close();
}

TEST_F(FileWriterTest, StructuredRecordsToAFile) {
  const std::string base = dir.File("sdk/metrics.log");
  auto logger = NewDefaultFileLogger(base);
  ASSERT_TRUE(logger) << logger.error().message;
  ASSERT_TRUE((*logger)->Error().Log({"msg", "disk full"}));
  // Flush and CurrentFile are reached through the concrete type. This logger runs without the
  // test's clock, so the segment's name has to be asked for.
  auto* fw = dynamic_cast<FileWriter*>((*logger)->writer());
  ASSERT_NE(fw, nullptr);
  ASSERT_TRUE(fw->Flush());
  const std::string text = Read(fw->CurrentFile());
  EXPECT_EQ(text.rfind("[Metrics(v4)] level=Error ts=\"", 0), 0u) << text;
  EXPECT_NE(text.find(" caller=file_writer_test.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find(" msg=\"disk full\"\n"), std::string::npos) << text;
  fw->Close();
}

TEST_F(FileWriterTest, ALinkThatCannotBeMadeDoesNotStopTheRecords) {
  const std::string base = dir.File("taken.log");
  // The directory is given contents because an empty one could simply be removed to make room for
  // the link.
  fs::create_directories(base + "/inside");  // no link can replace it
  auto w = FileWriter::Open(base, Opts());
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE((*w)->Write("kept"));
  *now_ms += 2000;  // a switch meets the same obstacle
  ASSERT_TRUE((*w)->Write("switched"));
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(Read(base + ".2024-05-06_23"), "kept\n");
  EXPECT_EQ(Read(base + ".2024-05-07_00"), "switched\n");
  EXPECT_TRUE(fs::is_directory(base + "/inside"));
  (*w)->Close();
}

TEST_F(FileWriterTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  // A regular file stands where the parent directory should be. That fails for every user, while a
  // permission bit would not stop root.
  std::ofstream(dir.File("plain")).put('x');
  auto w = FileWriter::Open(dir.File("plain/app.log"), Opts());
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace qarn::metrics_sdk_log
