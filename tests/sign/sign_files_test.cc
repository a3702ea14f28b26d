/*
 * Signs small bundle files on disk and checks what is written and which error comes back. The
 * fixture builds one signer with the RSA test key and key ID 11, and each test lays out its inputs
 * in a temporary directory. SignFiles takes explicit input and output paths, while SignFilesInDir
 * finds its inputs by pattern and derives the output names. Results are checked by parsing the
 * sign block that follows the original bundle bytes.
 */
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "platform/file.h"
#include "sign/bundle.h"
#include "sign/signblock.h"
#include "sign/signer_factory.h"
#include "sign_test_support.h"
#include "support/testutil.h"

namespace qarn::sign {
namespace {

using qarn::testing::FromHex;
using qarn::testing::TempDir;

// Builds the smallest bundle these tests need: a little-endian length of 12 that counts itself,
// four fixed bytes and four bytes of `fill`, which tells one bundle from another.
Bytes quickBundle(uint8_t fill) {
  Bytes b = FromHex("0c000000 0000006d");
  b.insert(b.end(), 4, fill);
  return b;
}

class SignFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSigner({WithSignerPrivateKey(testing::RsaKey()), WithSigningKeyID(11)});
    ASSERT_TRUE(s);
    signer_ = *s;
  }
  std::string put(const std::string& rel, ByteView content) {
    std::string path = dir_.File(rel);
    EXPECT_TRUE(platform::MkdirAll(platform::Dir(path), 0755));
    // Mode 0600 differs from the 0644 expected of a new output, so a mode copied from the input
    // would be noticed.
    EXPECT_TRUE(platform::WriteFile(path, content, 0600));
    return path;
  }
  Bytes read(const std::string& rel) {
    auto r = platform::ReadFile(dir_.File(rel));
    EXPECT_TRUE(r) << rel;
    // A failed read is recorded and gives empty bytes, so the caller's comparison still runs.
    return r ? *r : Bytes{};
  }
  bool exists(const std::string& rel) { return platform::ReadFile(dir_.File(rel)).has_value(); }
  // signedFrom checks that `out` is `bundle` signed by the test key.
  void expectSignedFrom(const Bytes& out, const Bytes& bundle) {
    // Comes first because the length load and the subspan below need at least that many bytes.
    ASSERT_GT(out.size(), bundle.size());
    // Signing rewrites the leading length to cover the block too, so it must equal the whole
    // file's size.
    EXPECT_EQ(LoadU32Le(out.data()), out.size());
    SignBlock blk;
    ASSERT_TRUE(blk.FromBytes(ByteView(out).subspan(bundle.size())));
    EXPECT_EQ(blk.SignID, 11u);
    // The signature leaves out the first four bytes: the length there changes when the block is
    // added, and a signature over it would no longer verify.
    EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(), ByteView(bundle).subspan(4), blk.Signature));
  }
  std::string errorOf(const Status& st) { return st ? "<ok>" : st.error().message; }

  TempDir dir_;
  SignerPtr signer_;
};

TEST_F(SignFilesTest, SignsEachInputIntoItsOutput) {
  std::string in1 = put("a.bundle", quickBundle(1));
  std::string in2 = put("b.bundle", quickBundle(2));
  // With one path as both input and output, the input must be read in full before the output is
  // written.
  std::vector<std::string> ins{in1, in2}, outs{dir_.File("a.out"), in2};  // in place for the second
  ASSERT_EQ(errorOf(signer_->SignFiles(Background(), ins, outs)), "<ok>");
  expectSignedFrom(read("a.out"), quickBundle(1));
  expectSignedFrom(read("b.bundle"), quickBundle(2));
  EXPECT_EQ(read("a.bundle"), quickBundle(1));
#ifndef _WIN32  // no permission bits there
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("a.out").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. With a mask of 027 the
  // expected mode is 0640.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
#endif
}

TEST_F(SignFilesTest, AlreadySignedFilesAreNotCounted) {
  std::vector<std::string> ins{put("a.bundle", quickBundle(1)), put("b.bundle", quickBundle(2))};
  ASSERT_TRUE(signer_->SignFiles(Background(), ins, ins));
  Bytes signed_a = read("a.bundle");
  std::vector<std::string> outs{dir_.File("a2"), dir_.File("b2")};
  // Signed inputs are passed over without being copied, and a run that signs nothing is an error.
  EXPECT_EQ(errorOf(signer_->SignFiles(Background(), ins, outs)), "no matched files found");
  EXPECT_FALSE(exists("a2"));
  // With overwriteSignature the old block is replaced; the result is the same bytes.
  ASSERT_TRUE(signer_->SignFiles(Background(), ins, outs, std::vector{WithOverwriteSignature()}));
  // Equal bytes can be expected because PKCS#1 v1.5 has no random part: the same key and digest
  // give the same signature.
  EXPECT_EQ(read("a2"), signed_a);
}

TEST_F(SignFilesTest, Failures) {
  std::string good = put("good.bundle", quickBundle(1));
  std::string junk = put("junk.txt", ToBytes("not a bundle"));
  std::vector<std::string> one{good};
  std::vector<std::string> none;
  EXPECT_EQ(errorOf(signer_->SignFiles(Background(), one, none)),
            "input and output file paths must have the same length");
  // The mode must be refused before any write: `good` is its own output here, and the next case
  // needs it unsigned.
  EXPECT_EQ(errorOf(signer_->SignFiles(Background(), one, one, std::vector{WithSignOutput(5)})),
            "invalid sign output mode");

  // Files written before a failure stay written.
  std::vector<std::string> ins{good, junk}, outs{dir_.File("o1"), dir_.File("o2")};
  EXPECT_EQ(errorOf(signer_->SignFiles(Background(), ins, outs)), "invalid bundle");
  expectSignedFrom(read("o1"), quickBundle(1));
  EXPECT_FALSE(exists("o2"));

  std::vector<std::string> junk_only{junk}, junk_out{dir_.File("o3")};
  // Skipping the junk file avoids "invalid bundle" but leaves nothing signed, hence the other
  // error.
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
  EXPECT_EQ(errorOf(signer_->SignFilesInDir(Background(), dir_.path(), "**/*.bundle")), "no matched files found");
  // A file that matches the pattern but is no bundle stops the run, unlike a pattern that matches
  // nothing.
  EXPECT_EQ(errorOf(signer_->SignFilesInDir(Background(), dir_.path(), "**/*.txt")), "invalid bundle");
  auto missing = signer_->SignFilesInDir(Background(), dir_.File("absent"), "**");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

}  // namespace
}  // namespace qarn::sign
