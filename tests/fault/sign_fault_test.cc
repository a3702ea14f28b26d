// `qarn sign --in-place` that fails part way: the file being signed stays
// byte for byte as it was, no temporary file is left, and standard output
// lists exactly the files that were written. Failures come from a preloaded
// library that fails one file-system call of a real qarn, and from a real
// file system that is full.
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "keystore_requests.h"
#include "platform/file.h"
#include "platform/process.h"
#include "sign_test_support.h"
#include "signing_fixtures.h"
#include "small_file_system.h"
#include "support/testutil.h"

namespace qarn::fault {
namespace {

using ::testing::HasSubstr;
using qarn::testing::EntryNames;
using qarn::testing::TempDir;

// QuickBundle is a bundle: its length, the tag 00 00 00 6D, then `size` bytes.
Bytes QuickBundle(size_t size, uint8_t fill) {
  Bytes b = {0, 0, 0, 0, 0x00, 0x00, 0x00, 0x6d};
  b.insert(b.end(), size, fill);
  StoreU32Le(b.data(), static_cast<uint32_t>(b.size()));
  return b;
}

// Reason is how qarn words an errno: the system's text in lower case.
std::string Reason(int err) {
  std::string s = std::strerror(err);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct SignRun {
  int exit_code = -1;
  std::string out, err;
};

SignRun Sign(const std::string& program, const std::vector<std::string>& files, const std::string& key,
             std::optional<std::vector<std::string>> env = std::nullopt) {
  platform::RunOptions opts;
  opts.program = program;
  opts.args = {"sign", "--key", key, "--key-id", "5", "--in-place"};
  opts.args.insert(opts.args.end(), files.begin(), files.end());
  opts.env = std::move(env);
  auto r = platform::RunProcess(opts);
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return {};
  }
  return {r->exit_code, std::string(AsChars(r->out)), std::string(AsChars(r->err))};
}

::testing::AssertionResult IsSigned(const std::string& path, const Bytes& bundle) {
  auto now = FileBytes(path);
  if (!now) return ::testing::AssertionFailure() << path << " is gone";
  return worker::testing::IsSignedBy(sign::testing::RsaKey().pkey.get(), *now, ByteView(bundle).subspan(4), {}, "",
                                     5);
}

struct SignFault {
  const char* name;
  const char* op;
  const char* path;  // the call counts when its path contains this; "<dir>": the files' directory
  int err;
  bool hitsSecondFile = true;  // false: the fault strikes after the first file is in place
};

void PrintTo(const SignFault& f, std::ostream* os) { *os << f.op << " fails with " << std::strerror(f.err); }

const SignFault kSignFaults[] = {
    {"open_temp", "open", ".b.bundle.tmp-", EACCES},
    {"write_no_space", "write", ".b.bundle.tmp-", ENOSPC},
    {"write_io", "write", ".b.bundle.tmp-", EIO},
    {"fsync", "fsync", ".b.bundle.tmp-", EIO},
    {"rename", "rename", ".b.bundle.tmp-", EXDEV},
    {"dirsync", "dirsync", "<dir>", EIO, /*hitsSecondFile=*/false},
};

class SignFaultTest : public ::testing::TestWithParam<SignFault> {
 protected:
  void SetUp() override {
    keys_ = worker::testing::WriteKeyFiles(keyDir_);
    // qarn built against the shared C library, so the fault library can
    // stand in for its calls.
    program_ = testing::BinDir() + "/qarn-interposable";
  }
  TempDir keyDir_, tmp_;
  worker::testing::KeyFiles keys_;
  std::string program_;
};

TEST_P(SignFaultTest, FailedFileStaysAsItWasAndOnlyWrittenFilesAreListed) {
  const SignFault& f = GetParam();
  const std::string dir = tmp_.File("out");
  ASSERT_TRUE(platform::MkdirAll(dir, 0755));
  const std::string a = dir + "/a.bundle", b = dir + "/b.bundle", c = dir + "/c.bundle";
  const Bytes bundleA = QuickBundle(100, 1), bundleB = QuickBundle(5000, 2), bundleC = QuickBundle(100, 3);
  for (auto [path, data] : {std::pair{a, bundleA}, {b, bundleB}, {c, bundleC}}) {
    ASSERT_TRUE(platform::WriteFile(path, data, 0640));
  }
  const std::string report = tmp_.File("fault-report");
  const std::string path = std::string(f.path) == "<dir>" ? dir : f.path;

  SignRun run = Sign(program_, {a, b, c}, keys_.pkcs1, FaultEnv(f.op, path, f.err, 1, report));
  ASSERT_TRUE(FileBytes(report)) << "the " << f.op << " fault was never reached; stderr: " << run.err;
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out, a + "\n");
  EXPECT_THAT(run.err, HasSubstr(f.hitsSecondFile ? b : dir));
  EXPECT_THAT(run.err, HasSubstr(Reason(f.err)));

  EXPECT_TRUE(IsSigned(a, bundleA));
  EXPECT_EQ(FileBytes(b), bundleB);
  EXPECT_EQ(FileBytes(c), bundleC);
  EXPECT_EQ(EntryNames(dir), (std::vector<std::string>{"a.bundle", "b.bundle", "c.bundle"}));
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the signed file keeps the input's mode";
}

INSTANTIATE_TEST_SUITE_P(EachStep, SignFaultTest, ::testing::ValuesIn(kSignFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A full tmpfs: the signed copy of a bundle cannot be written beside it, and
// the original survives whole. (Written over in place, the bundle would be
// truncated first and then lost half-way: its signed form needs one page
// more than it had.)
TEST(SignFullFileSystemTest, InPlaceSigningOnAFullDiskKeepsTheOriginal) {
  TempDir tmp;
  const std::string dir = tmp.File("fs");
  SmallFileSystem fs(dir);
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN): " << fs.error();
  TempDir keyDir;
  const auto keys = worker::testing::WriteKeyFiles(keyDir);

  const std::string app = dir + "/app.bundle";
  const Bytes bundle = QuickBundle(4 * 4096 - 8, 2);  // exactly four pages
  ASSERT_TRUE(platform::WriteFile(app, bundle, 0644));
  // Every free block taken.
  const std::string filler = dir + "/filler";
  EXPECT_TRUE(FillWith(filler));

  SignRun run = Sign(testing::BinDir() + "/qarn", {app}, keys.pkcs1);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr(app));
  EXPECT_THAT(run.err, HasSubstr(Reason(ENOSPC)));
  EXPECT_EQ(FileBytes(app), bundle);
  EXPECT_EQ(EntryNames(dir), (std::vector<std::string>{"app.bundle", "filler"}));

  // With room again the same run signs it.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  run = Sign(testing::BinDir() + "/qarn", {app}, keys.pkcs1);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, app + "\n");
  EXPECT_TRUE(IsSigned(app, bundle));
}

}  // namespace
}  // namespace qarn::fault
