/*
 * Runs a signer over real files in a temporary directory and checks what reaches the disk, which
 * inputs count as signed and which error ends a run. The tests write small bundles through the
 * fixture, call SignFiles with paired path lists or SignFilesInDir with a root and a pattern, then
 * read the results back. Signatures are verified against the unsigned bundle, so the tests rebuild
 * those original bytes for comparison. Checks of permission bits run only outside Windows.
 */
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "platform/file.h"
#include "worker/sign/block_signer.h"
#include "worker/sign/bundle.h"
#include "worker/sign/signblock.h"
#include "worker/sign/signer_factory.h"
#include "sign_test_support.h"
#include "support/testutil.h"

namespace qarn::sign {
namespace {

using qarn::testing::EntryNames;
using qarn::testing::FromHex;
using qarn::testing::TempDir;

// The first four bytes hold the total length in little-endian order: 0x0c is 12, the 8 header
// bytes plus 4 fill bytes. Different fill values make the signed contents differ, so a mix-up
// between inputs shows.
Bytes quickBundle(uint8_t fill) {
  Bytes b = FromHex("0c000000 0000006d");
  b.insert(b.end(), 4, fill);
  return b;
}

// Gives each test its own directory and a signer with key ID 11, the ID that expectSignedFrom
// looks for in the block. put, read and exists take paths relative to that directory.
class SignFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSigner({WithSignerPrivateKey(testing::RsaKey()), WithSigningKeyID(11)});
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with an
    // empty signer_.
    ASSERT_TRUE(s);
    signer_ = *s;
  }
  // Creates missing parent directories, so names such as sub/lib.bundle work, and returns the full
  // path that the signer calls need.
  std::string put(const std::string& rel, ByteView content) {
    std::string path = dir_.File(rel);
    EXPECT_TRUE(platform::MkdirAll(platform::Dir(path), 0755));
    EXPECT_TRUE(platform::WriteFile(path, content, 0600));
    return path;
  }
  Bytes read(const std::string& rel) {
    // A failed read records the failure and yields empty bytes, so the caller's comparison still
    // runs without dereferencing an empty result.
    auto r = platform::ReadFile(dir_.File(rel));
    EXPECT_TRUE(r) << rel;
    return r ? *r : Bytes{};
  }
  // Presence is tested by reading, so a file that cannot be read counts as absent.
  bool exists(const std::string& rel) { return platform::ReadFile(dir_.File(rel)).has_value(); }
  // signedFrom checks that `out` is `bundle` signed by the test key.
  void expectSignedFrom(const Bytes& out, const Bytes& bundle) {
    // The subspan below must not start beyond the end of the output. A fatal failure leaves only
    // this helper, and the calling test goes on.
    ASSERT_GT(out.size(), bundle.size());
    // Signing appends the block and updates the leading length to cover it, so the prefix must
    // equal the new file size, not the 12 of the unsigned bundle.
    EXPECT_EQ(LoadU32Le(out.data()), out.size());
    SignBlock blk;
    ASSERT_TRUE(blk.FromBytes(ByteView(out).subspan(bundle.size())));
    EXPECT_EQ(blk.SignID, 11u);
    // The signature leaves out the four length bytes, which change when the block is added. For a
    // quick bundle it covers bytes 4 to 11.
    EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(), ByteView(bundle).subspan(4), blk.Signature));
  }
  // Turns a status into text, so that a failed comparison prints the actual error instead of a
  // bare false.
  std::string errorOf(const Status& st) { return st ? "<ok>" : st.error().message; }

  TempDir dir_;
  SignerPtr signer_;
};

TEST_F(SignFilesTest, SignsEachInputIntoItsOutput) {
  std::string in1 = put("a.bundle", quickBundle(1));
  std::string in2 = put("b.bundle", quickBundle(2));
  std::vector<std::string> ins{in1, in2}, outs{dir_.File("a.out"), in2};  // in place for the second
  ASSERT_EQ(errorOf(signer_->SignFiles(Background(), ins, outs)), "<ok>");
  expectSignedFrom(read("a.out"), quickBundle(1));
  expectSignedFrom(read("b.bundle"), quickBundle(2));
  EXPECT_EQ(read("a.bundle"), quickBundle(1));
#ifndef _WIN32  // no permission bits there
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("a.out").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // A new output gets 0644 less the umask, not the 0600 of its input: umask 022 leaves 0644, and
  // umask 077 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
#endif
}

TEST_F(SignFilesTest, AlreadySignedFilesAreNotCounted) {
  std::vector<std::string> ins{put("a.bundle", quickBundle(1)), put("b.bundle", quickBundle(2))};
  ASSERT_TRUE(signer_->SignFiles(Background(), ins, ins));
  Bytes signed_a = read("a.bundle");
  std::vector<std::string> outs{dir_.File("a2"), dir_.File("b2")};
  // Both inputs are skipped as signed, and a run that signs nothing reports an error rather than
  // success.
  EXPECT_EQ(errorOf(signer_->SignFiles(Background(), ins, outs)), "no matched files found");
  EXPECT_FALSE(exists("a2"));
  // With overwriteSignature the old block is replaced; the result is the same bytes.
  ASSERT_TRUE(signer_->SignFiles(Background(), ins, outs, std::vector{WithOverwriteSignature()}));
  // PKCS#1 v1.5 signatures have no random part, so signing the same bytes again with the same key
  // gives identical output.
  EXPECT_EQ(read("a2"), signed_a);
}

TEST_F(SignFilesTest, Failures) {
  std::string good = put("good.bundle", quickBundle(1));
  std::string junk = put("junk.txt", ToBytes("not a bundle"));
  std::vector<std::string> one{good};
  std::vector<std::string> none;
  EXPECT_EQ(errorOf(signer_->SignFiles(Background(), one, none)),
            "input and output file paths must have the same length");
  EXPECT_EQ(errorOf(signer_->SignFiles(Background(), one, one, std::vector{WithSignOutput(5)})),
            "invalid sign output mode");

  // Files written before a failure stay written.
  std::vector<std::string> ins{good, junk}, outs{dir_.File("o1"), dir_.File("o2")};
  EXPECT_EQ(errorOf(signer_->SignFiles(Background(), ins, outs)), "invalid bundle");
  // o1 is written only because good.bundle is still unsigned, so this also shows that the call
  // with the invalid mode did not sign it in place.
  expectSignedFrom(read("o1"), quickBundle(1));
  EXPECT_FALSE(exists("o2"));

  std::vector<std::string> junk_only{junk}, junk_out{dir_.File("o3")};
  // Skipping the junk file leaves nothing signed, so the error changes from the invalid bundle to
  // the one for an empty run.
  EXPECT_EQ(errorOf(signer_->SignFiles(Background(), junk_only, junk_out, std::vector{WithSkipInvalidBundle()})),
            "no matched files found");

  std::vector<std::string> missing{dir_.File("absent")};
  auto st = signer_->SignFiles(Background(), missing, missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::kNotFound);
}

TEST_F(SignFilesTest, InDirWritesSignedCopiesBesideTheInputs) {
  put("app.bundle", quickBundle(1));
  put("sub/lib.bundle", quickBundle(2));
  put("vendor/x.bundle", quickBundle(3));
  put("notes.txt", ToBytes("hello"));
  // The leading ** also matches no directory at all, so app.bundle in the root is found. The
  // ignore pattern names only the directory, which is enough to leave out the file below it.
  auto st = signer_->SignFilesInDir(Background(), dir_.path(), "**/*.bundle",
                                    std::vector{WithIgnorePatterns({"**/vendor"})});
  ASSERT_EQ(errorOf(st), "<ok>");
  expectSignedFrom(read("app_signed.bundle"), quickBundle(1));
  expectSignedFrom(read("sub/lib_signed.bundle"), quickBundle(2));
  EXPECT_EQ(read("app.bundle"), quickBundle(1));
  EXPECT_FALSE(exists("vendor/x_signed.bundle"));
}

TEST_F(SignFilesTest, InDirOverwriteSignsInPlace) {
  put("app.bundle", quickBundle(1));
  ASSERT_TRUE(signer_->SignFilesInDir(Background(), dir_.path(), "**/app.bundle", std::vector{WithOverwrite()}));
  expectSignedFrom(read("app.bundle"), quickBundle(1));
  EXPECT_FALSE(exists("app_signed.bundle"));
}

TEST_F(SignFilesTest, InDirErrors) {
  put("notes.txt", ToBytes("hello"));
  // notes.txt does not match here, so its content is no problem. The next pattern selects it, and
  // then it ends the run.
  EXPECT_EQ(errorOf(signer_->SignFilesInDir(Background(), dir_.path(), "**/*.bundle")), "no matched files found");
  EXPECT_EQ(errorOf(signer_->SignFilesInDir(Background(), dir_.path(), "**/*.txt")), "invalid bundle");
  auto missing = signer_->SignFilesInDir(Background(), dir_.File("absent"), "**");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

#ifndef _WIN32
// Keeps the setuid, setgid and sticky bits as well as the nine permission bits. If stat fails, the
// zeroed struct gives mode 0 beside the recorded failure.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif

TEST_F(SignFilesTest, ReplacedFilesKeepTheirModeAndNoTemporaryFileStays) {
#ifdef _WIN32
  GTEST_SKIP() << "no permission bits on Windows";
#else
  // In place, and over an output that already exists: both keep the bits of
  // the file they replace, exactly (no umask applies to a kept mode).
  std::string in = put("app.bundle", quickBundle(1));
  // 0751 has execute bits and 0664 below has group write. A fresh 0644 output has neither, so a
  // mode that was not carried over shows.
  ASSERT_EQ(::chmod(in.c_str(), 0751), 0);
  std::string other = put("lib.bundle", quickBundle(2));
  std::string out = put("lib.out", ToBytes("old output"));
  ASSERT_EQ(::chmod(out.c_str(), 0664), 0);
  std::vector<std::string> ins{in, other}, outs{in, out};
  ASSERT_EQ(errorOf(signer_->SignFiles(Background(), ins, outs)), "<ok>");
  expectSignedFrom(read("app.bundle"), quickBundle(1));
  expectSignedFrom(read("lib.out"), quickBundle(2));
  EXPECT_EQ(modeOf(in), 0751u);
  EXPECT_EQ(modeOf(out), 0664u);
  // A temporary file left behind in the directory would appear here as a fourth name.
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"app.bundle", "lib.bundle", "lib.out"}));
#endif
}

TEST_F(SignFilesTest, ObserverHearsEveryInputInOrder) {
  // A mixed set under skipInvalidBundle: one signed already, one that is not
  // a bundle, one to sign. Only the last is written, and nothing else moves.
  std::string done = put("done.bundle", quickBundle(1));
  ASSERT_TRUE(signer_->SignFiles(Background(), std::vector{done}, std::vector{done}));
  const Bytes doneBefore = read("done.bundle");
  std::string junk = put("junk.bundle", ToBytes("not a bundle"));
  std::string good = put("good.bundle", quickBundle(3));
  std::vector<std::string> ins{done, junk, good};
  std::vector<std::string> outs{dir_.File("done.out"), dir_.File("junk.out"), dir_.File("good.out")};

  std::vector<std::string> heard;
  // heard is captured by reference and filled while SignFiles runs, so it has to outlive that
  // call.
  auto observe = WithSignFileObserver([&heard](const SignFileEvent& e) {
    // The words are picked by the numeric value of the outcome, so their order must follow the
    // enum.
    const char* what[] = {"written", "signed", "invalid", "failed"};
    heard.push_back(std::string(what[static_cast<int>(e.outcome)]) + " " + platform::Base(e.input) + " " +
                    platform::Base(e.output));
  });
  ASSERT_EQ(errorOf(signer_->SignFiles(Background(), ins, outs, std::vector{WithSkipInvalidBundle(), observe})),
            "<ok>");
  EXPECT_EQ(heard, (std::vector<std::string>{"signed done.bundle done.out", "invalid junk.bundle junk.out",
                                             "written good.bundle good.out"}));
  expectSignedFrom(read("good.out"), quickBundle(3));
  EXPECT_FALSE(exists("done.out"));
  EXPECT_FALSE(exists("junk.out"));
  EXPECT_EQ(read("done.bundle"), doneBefore);
  EXPECT_EQ(read("junk.bundle"), ToBytes("not a bundle"));

  // Without the option the junk file ends the call, after the first write,
  // and the failure names its error.
  heard.clear();
  std::string err;
  auto failing = WithSignFileObserver([&](const SignFileEvent& e) {
    heard.push_back(platform::Base(e.input));
    // The error is dereferenced only for kFailed, so the test does not rely on it being set for
    // other outcomes.
    if (e.outcome == SignFileOutcome::kFailed) err = e.error->message;
  });
  std::vector<std::string> ins2{good, junk, done}, outs2{dir_.File("g2"), dir_.File("j2"), dir_.File("d2")};
  EXPECT_EQ(errorOf(signer_->SignFiles(Background(), ins2, outs2, std::vector{failing})), "invalid bundle");
  // done.bundle comes after the failing file and is not reached, so the observer hears nothing
  // about it.
  EXPECT_EQ(heard, (std::vector<std::string>{"good.bundle", "junk.bundle"}));
  EXPECT_EQ(err, "invalid bundle");
  EXPECT_TRUE(exists("g2"));
}

TEST_F(SignFilesTest, OverwriteSignatureOverACorruptTotalLeavesTheFileAlone) {
  // The trailing magic says "signed", but the block's stored total length is
  // 0 or larger than the file: nothing can be cut off, so nothing is written,
  // in place or beside.
  Bytes signedBundle = quickBundle(1);
  ASSERT_TRUE(signer_->SignDataInPlace(Background(), signedBundle));
  // 0 would cut off nothing, size + 1 is the nearest value past the file, and 0xffffffff is the
  // largest, where a 32-bit sum could wrap.
  for (uint32_t total : {0u, static_cast<uint32_t>(signedBundle.size() + 1), 0xffffffffu}) {
    SCOPED_TRACE(total);
    Bytes corrupt = signedBundle;
    // The block ends with its total length and the magic, four bytes each, so the total starts 8
    // bytes from the end. The magic stays intact.
    StoreU32Le(corrupt.data() + corrupt.size() - 8, total);
    std::string in = put("corrupt.bundle", corrupt);
    for (const std::string& out : {in, dir_.File("corrupt.out")}) {
      EXPECT_EQ(errorOf(signer_->SignFiles(Background(), std::vector{in}, std::vector{out},
                                           std::vector{WithOverwriteSignature()})),
                "invalid sign block size");
      EXPECT_EQ(read("corrupt.bundle"), corrupt);
      EXPECT_FALSE(exists("corrupt.out"));
    }
    // Without the option the file counts as signed and is skipped.
    EXPECT_EQ(errorOf(signer_->SignFiles(Background(), std::vector{in}, std::vector{in})), "no matched files found");
  }
  EXPECT_EQ(EntryNames(dir_.path()), std::vector<std::string>{"corrupt.bundle"});
}

// An unreadable directory ends the walk with its error, and nothing is
// signed. Root reads every directory, so as root the walk runs in a child
// that has given up its privileges.
TEST_F(SignFilesTest, WalkErrorEndsTheRunBeforeAnythingIsWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "no permission bits on Windows";
#else
  put("a.bundle", quickBundle(1));
  put("locked/b.bundle", quickBundle(2));
  // The unprivileged child must be able to enter and list the temporary directory.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.File("locked").c_str(), 0), 0);
  // put wrote the file with 0600, which would shut out the child and could add an error of its
  // own.
  ASSERT_EQ(::chmod(dir_.File("a.bundle").c_str(), 0644), 0);

  // The walk's verdict, as an exit code: 0 the expected error, 1 another
  // error, 2 success, 3 could not drop privileges.
  auto walk = [this]() -> int {
    // The result travels as a number because gtest failures recorded in a forked child would not
    // reach the parent.
    auto st = signer_->SignFilesInDir(Background(), dir_.path(), "**/*.bundle");
    if (st) return 2;
    return st.error().kind == ErrorKind::kIo && st.error().message.find("locked") != std::string::npos ? 0 : 1;
  };
  int verdict;
  if (::geteuid() != 0) {
    verdict = walk();
  } else {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on both paths, so it neither returns into gtest nor runs the
    // exit handlers inherited from the parent.
    if (pid == 0) {
      constexpr uid_t kNobody = 65534;
      // The group has to go first: after setuid the process no longer has the right to change it.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      ::_exit(walk());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code means something only after a normal exit, so a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    verdict = WEXITSTATUS(status);
  }
  ::chmod(dir_.File("locked").c_str(), 0755);
  EXPECT_EQ(verdict, 0) << "0: permission error naming the directory, 1: other error, 2: no error, 3: setuid failed";
  EXPECT_FALSE(exists("a_signed.bundle"));
  // exists has to read through locked, so the directory's permissions are restored first;
  // otherwise a file written there could look absent.
  EXPECT_FALSE(exists("locked/b_signed.bundle"));
#endif
}

}  // namespace
}  // namespace qarn::sign
