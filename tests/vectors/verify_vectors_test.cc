// The signature verification library against the Wycheproof PKCS#1 v1.5
// vectors and against our own sign-block vectors: what the signer wrote
// verifies, and a malformed block is refused with the parser's own message.
#include <string>

#include <gtest/gtest.h>

#include "worker/sign/bundle.h"
#include "worker/sign/verify.h"
#include "support/testutil.h"
#include "vectors/format_vectors.h"
#include "vectors/wycheproof.h"

namespace qarn::vectors {
namespace {

// A block holding just the vector's signature over `msg`: with no
// certificate part and no extra config, the library's digest is SHA-256 of
// the data after the 4-byte prefix, i.e. of msg.
std::string verifyLibraryCheck(const crypto::RsaPublicKey& pub, const json::Value& t) {
  sign::SignBlock block;
  block.Signature = HexField(t, "sig");
  Bytes signedPart(4, 0);
  Append(signedPart, HexField(t, "msg"));
  auto s = sign::VerifySignBlock(pub, block, signedPart);
  return RsaVerifyVerdict(t, s);
}

void runVerifyLibraryFile(const char* name) {
  VectorFile f = LoadVectorFile(name);
  if (!f.skipReason.empty()) GTEST_SKIP() << f.skipReason;
  ASSERT_TRUE(f.error.empty()) << f.error;
  Tally tally(f.name + " through sign::VerifySignBlock");
  for (const auto& group : Get(f.doc, "testGroups").items()) {
    if (!tally.TakeSha256Group(group, "our verifier checks SHA-256 only")) continue;
    // The library's own PEM key reader.
    auto pub = sign::ParseRSAPublicKeyPEM(AsBytes(Str(group, "publicKeyPem")));
    ASSERT_TRUE(pub) << name << ": " << pub.error().message;
    for (const auto& t : Get(group, "tests").items()) tally.Record(t, verifyLibraryCheck(*pub, t));
  }
  tally.Finish(f.doc);
}

TEST(WycheproofVerifyLibrary, Sha256_2048) { runVerifyLibraryFile("rsa_signature_2048_sha256_test.json"); }
TEST(WycheproofVerifyLibrary, Sha256_3072) { runVerifyLibraryFile("rsa_signature_3072_sha256_test.json"); }
TEST(WycheproofVerifyLibrary, Sha256_4096) { runVerifyLibraryFile("rsa_signature_4096_sha256_test.json"); }

TEST(SignBlockVectors, VerifyThroughTheLibrary) {
  auto key = LoadFixtureKey();
  ASSERT_TRUE(key) << key.error().message;
  const crypto::RsaPublicKey pub{key->pkey};
  for (const auto& v : ReadStoredVectors("signblock")) {
    SCOPED_TRACE(v.name);
    if (v.expect.count("error")) {
      auto blk = sign::VerifyDetachedSignBlock(pub, v.bytes, AsBytes("any data"));
      ASSERT_FALSE(blk);
      EXPECT_EQ(blk.error().message, v.expect.at("error"));
      continue;
    }
    const Bytes data = testing::FromHex(v.expect.at("signed"));
    auto detached = sign::VerifyDetachedSignBlock(pub, v.bytes, data);
    EXPECT_TRUE(detached) << detached.error().message;
    // Attached to its data, the block verifies as signed data too.
    auto signedData = sign::AppendSignBlock(data, v.bytes);
    ASSERT_TRUE(signedData) << signedData.error().message;
    auto attached = sign::VerifySignedData(pub, *signedData);
    EXPECT_TRUE(attached) << attached.error().message;
    // One changed byte of the data and the signature no longer matches.
    Bytes tampered = data;
    tampered.back() ^= 0x01;
    auto bad = sign::VerifyDetachedSignBlock(pub, v.bytes, tampered);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "rsa verification error");
  }
}

}  // namespace
}  // namespace qarn::vectors
