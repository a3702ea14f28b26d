// A keystore save that fails at any step leaves the previous keystore exactly
// as it was, answers "failed to write keystore", and does not stop the next
// save from working. Failures come from a preloaded library that fails one
// file-system call of the real worker, from real full and read-only file
// systems, and from killing the worker in the middle of a save.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "keystore_requests.h"
#include "platform/file.h"
#include "small_file_system.h"
#include "support/testutil.h"
#include "support/worker/run_worker.h"

namespace qarn::fault {
namespace {

using qarn::testing::RequestFrame;
using qarn::testing::RunWorker;
using qarn::testing::TempDir;
using qarn::testing::WorkerOptions;
using qarn::testing::WorkerRun;

WorkerRun Save(const std::string& keystore, uint32_t keyID, const WorkerOptions& opts = {}) {
  return RunWorker(RequestFrame("generate_keystore", SaveBody(keystore, keyID)), opts);
}

void WriteText(const std::string& path, std::string_view text) {
  ASSERT_TRUE(platform::WriteFile(path, AsBytes(text), 0644));
}

struct InjectedFault {
  const char* name;
  const char* op;
  const char* path;  // the call counts when its path contains this; "<dir>" is the keystore's directory
  int err;
  // The directory does not exist yet, so the save must create it.
  bool fresh = false;
  // The fault strikes after the rename, so the new file is already in place.
  bool afterRename = false;
};

// Test listings name the fault instead of dumping the struct's bytes.
void PrintTo(const InjectedFault& f, std::ostream* os) {
  *os << f.op << " fails with " << std::strerror(f.err) << (f.afterRename ? " after the rename" : "");
}

const InjectedFault kFaults[] = {
    {"mkdir", "mkdir", "/ks", EACCES, /*fresh=*/true},
    {"mkdir_no_space", "mkdir", "/ks", ENOSPC, /*fresh=*/true},
    {"open_lock", "open", ".vks.lock", EACCES},
    {"lock", "lock", "", ENOLCK},
    {"open_tmp", "open", ".vks.tmp", EACCES},
    {"open_tmp_no_inodes", "open", ".vks.tmp", ENOSPC},
    {"write_no_space", "write", ".vks.tmp", ENOSPC},
    {"write_io", "write", ".vks.tmp", EIO},
    {"write_quota", "write", ".vks.tmp", EDQUOT},
    {"fsync", "fsync", ".vks.tmp", EIO},
    {"rename", "rename", ".vks.tmp", EXDEV},
    {"rename_busy", "rename", ".vks.tmp", EBUSY},
    {"dirsync", "dirsync", "<dir>", EIO, false, /*afterRename=*/true},
};

// IsDynamicExecutable tells whether an ELF executable has a program
// interpreter, which is what makes LD_PRELOAD take effect.
bool IsDynamicExecutable(const std::string& path) {
  auto elf = FileBytes(path);
  if (!elf || elf->size() < 64 || (*elf)[4] != 2 /* ELFCLASS64 */) return true;  // let the test find out
  const uint64_t phoff = LoadU64Le(elf->data() + 32);
  auto u16 = [&](size_t at) { return static_cast<uint16_t>((*elf)[at] | (*elf)[at + 1] << 8); };
  const uint16_t phentsize = u16(54), phnum = u16(56);
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t at = phoff + uint64_t{i} * phentsize;
    if (at + 4 > elf->size()) break;
    if (LoadU32Le(elf->data() + at) == 3 /* PT_INTERP */) return true;
  }
  return false;
}

// InterposableWorkerPath is the worker built against the shared C library,
// so that the preloaded fault library can stand in for its calls.
std::string InterposableWorkerPath() { return testing::BinDir() + "/qarn-worker-interposable"; }

class KeystoreFaultTest : public ::testing::TestWithParam<InjectedFault> {
 protected:
  void SetUp() override {
    if (!IsDynamicExecutable(InterposableWorkerPath())) {
      GTEST_SKIP() << "the worker is statically linked, so the preloaded fault library cannot reach it";
    }
  }
};

TEST_P(KeystoreFaultTest, FailedSaveKeepsThePreviousFileAndTheNextSaveWorks) {
  const InjectedFault& f = GetParam();
  TempDir tmp;
  const std::string dir = tmp.File("ks");
  const std::string keystore = dir + "/keys.vks";
  const std::string report = tmp.File("fault-report");

  std::optional<Bytes> before;
  if (!f.fresh) {
    ASSERT_TRUE(IsSaved(Save(keystore, 1), 1));
    ASSERT_TRUE(IsSaved(Save(keystore, 2), 2));
    before = FileBytes(keystore);
    ASSERT_TRUE(before);
  }

  const std::string path = std::string(f.path) == "<dir>" ? dir : f.path;
  auto run = Save(keystore, 3, {.program = InterposableWorkerPath(), .env = FaultEnv(f.op, path, f.err, 1, report)});
  EXPECT_TRUE(IsWriteFailure(run));
  auto fired = FileBytes(report);
  ASSERT_TRUE(fired) << "the " << f.op << " fault was never reached";
  EXPECT_EQ(AsChars(*fired).substr(0, std::strlen(f.op) + 1), std::string(f.op) + " ");

  if (f.fresh) {
    EXPECT_FALSE(FileBytes(keystore)) << "a keystore appeared although the save failed";
  } else if (f.afterRename) {
    // The rename has published the complete new file; only its durability is
    // unconfirmed, which is what the failure reports.
    EXPECT_EQ(KeystoreIds(keystore), (std::set<uint32_t>{1, 2, 3}));
  } else {
    EXPECT_EQ(FileBytes(keystore), before) << "the previous keystore changed";
  }

  // Whatever the failed save left behind (a stale .tmp, a lock file, a
  // directory) does not get in the way of the next one.
  ASSERT_TRUE(IsSaved(Save(keystore, 4), 4));
  std::set<uint32_t> want = f.fresh ? std::set<uint32_t>{4} : std::set<uint32_t>{1, 2, 4};
  if (f.afterRename) want.insert(3);
  EXPECT_EQ(KeystoreIds(keystore), want);
  EXPECT_FALSE(FileBytes(keystore + ".tmp")) << "a successful save leaves no temporary file";
}

INSTANTIATE_TEST_SUITE_P(EachStep, KeystoreFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A keystore on a small tmpfs of its own, unmounted (fs_) before its
// directory (tmp_) is removed.
class RealFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN): " << fs_.error();
    ASSERT_TRUE(IsSaved(Save(keystore_, 1), 1));
    ASSERT_TRUE(IsSaved(Save(keystore_, 2), 2));
    auto b = FileBytes(keystore_);
    ASSERT_TRUE(b);
    before_ = *b;
  }

  TempDir tmp_;
  SmallFileSystem fs_{tmp_.File("fs")};
  const std::string keystore_ = tmp_.File("fs/keys.vks");
  Bytes before_;
};

TEST_F(RealFileSystemTest, FullFileSystem) {
  // Fill every free block, so the temporary file gets its inode but no room
  // for its bytes.
  const std::string filler = tmp_.File("fs/filler");
  EXPECT_TRUE(FillWith(filler));

  EXPECT_TRUE(IsWriteFailure(Save(keystore_, 3)));
  EXPECT_EQ(FileBytes(keystore_), before_);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(IsSaved(Save(keystore_, 4), 4));
  EXPECT_EQ(KeystoreIds(keystore_), (std::set<uint32_t>{1, 2, 4}));
}

TEST_F(RealFileSystemTest, ReadOnlyFileSystem) {
  ASSERT_TRUE(fs_.SetReadOnly(true)) << std::strerror(errno);
  EXPECT_TRUE(IsWriteFailure(Save(keystore_, 3)));
  EXPECT_EQ(FileBytes(keystore_), before_);
  ASSERT_TRUE(fs_.SetReadOnly(false)) << std::strerror(errno);
  ASSERT_TRUE(IsSaved(Save(keystore_, 4), 4));
  EXPECT_EQ(KeystoreIds(keystore_), (std::set<uint32_t>{1, 2, 4}));
}

TEST(KeystoreObstacleTest, WhatLiesInTheWay) {
  TempDir tmp;
  const std::string keystore = tmp.File("keys.vks");
  ASSERT_TRUE(IsSaved(Save(keystore, 1), 1));
  const auto before = FileBytes(keystore);

  // A directory where the temporary file goes fails the save until removed.
  ASSERT_EQ(::mkdir((keystore + ".tmp").c_str(), 0755), 0);
  EXPECT_TRUE(IsWriteFailure(Save(keystore, 2)));
  EXPECT_EQ(FileBytes(keystore), before);
  ASSERT_EQ(::rmdir((keystore + ".tmp").c_str()), 0);

  // A stale temporary file, longer than the new keystore, is overwritten
  // completely rather than leaving a tail behind.
  WriteText(keystore + ".tmp", std::string(100000, '\xee'));
  ASSERT_TRUE(IsSaved(Save(keystore, 2), 2));
  EXPECT_EQ(KeystoreIds(keystore), (std::set<uint32_t>{1, 2}));

  // A keystore whose directory would be a regular file.
  WriteText(tmp.File("plain"), "x");
  EXPECT_TRUE(IsWriteFailure(Save(tmp.File("plain/keys.vks"), 1)));
  // A directory where the keystore itself should be.
  ASSERT_EQ(::mkdir(tmp.File("dir.vks").c_str(), 0755), 0);
  EXPECT_TRUE(IsWriteFailure(Save(tmp.File("dir.vks"), 1)));
}

// pid of a worker started on `frame`, its output thrown away.
pid_t StartWorker(const Bytes& frame) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  const std::string program = testing::WorkerPath();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close(in[0]);
    ::close(in[1]);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  // The frame is far smaller than a pipe's buffer, so this never blocks.
  EXPECT_EQ(::write(in[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  ::close(in[1]);
  return pid;
}

TEST(KeystoreKillTest, WorkerKilledDuringASaveNeverLeavesABrokenKeystore) {
  TempDir tmp;
  const std::string keystore = tmp.File("ks/keys.vks");
  for (uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(IsSaved(Save(keystore, id), id));

  // Kills are spread over a whole worker run (at least 0 to 30 ms), so some
  // land before the save, some inside it and some after it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(IsSaved(Save(keystore, 4), 4));
  const auto runUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> delayUs(0, std::max<int64_t>(30000, runUs.count() * 6 / 5));
  std::set<uint32_t> known = {1, 2, 3, 4};
  int killedMidway = 0;
  for (uint32_t i = 0; i < 30; ++i) {
    pid_t pid = StartWorker(RequestFrame("generate_keystore", SaveBody(keystore, 100 + i)));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++killedMidway;

    auto ids = KeystoreIds(keystore);
    ASSERT_TRUE(ids) << "after kill " << i;
    for (uint32_t id : known) EXPECT_TRUE(ids->count(id)) << "id " << id << " lost after kill " << i;
    known = *ids;
  }
  // The lock of a killed saver is gone with it, and its stale .tmp is no
  // obstacle: the next save works and keeps everything.
  ASSERT_TRUE(IsSaved(Save(keystore, 999), 999));
  auto ids = KeystoreIds(keystore);
  ASSERT_TRUE(ids);
  for (uint32_t id : known) EXPECT_TRUE(ids->count(id)) << id;
  RecordProperty("killed_by_signal", killedMidway);
  RecordProperty("ids_saved_by_killed_or_finished_workers", static_cast<int>(known.size()) - 4);
}

}  // namespace
}  // namespace qarn::fault
