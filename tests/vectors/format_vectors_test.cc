// Reads every checked-in artifact and sign-block vector and checks what our
// readers make of it; the deterministic ones must also match a regeneration
// byte for byte, so any change to either format shows up here.
#include <string>

#include <gtest/gtest.h>

#include "worker/crypto/rsa_sign.h"
#include "worker/crypto/sha256.h"
#include "worker/encrypt/artifact_reader.h"
#include "platform/file.h"
#include "worker/sign/signblock.h"
#include "support/testutil.h"
#include "vectors/format_vectors.h"

namespace qarn::vectors {
namespace {

using testing::Hex;

// expectMatchesRegeneration checks that every built vector is checked in with
// exactly the built bytes and sidecar.
void expectMatchesRegeneration(const std::vector<FileVector>& built, const std::vector<StoredVector>& stored) {
  std::map<std::string, const StoredVector*> byName;
  for (const auto& s : stored) byName[s.name] = &s;
  for (const auto& b : built) {
    auto it = byName.find(b.name);
    if (it == byName.end()) {
      ADD_FAILURE() << b.name << " is not checked in (run vectors_regenerate)";
      continue;
    }
    EXPECT_EQ(Hex(it->second->bytes), Hex(b.bytes)) << b.name << ": bytes differ from a regeneration";
    EXPECT_EQ(it->second->expectText, b.expect) << b.name;
  }
}

TEST(ArtifactVectors, EveryFileOpensAsItsSidecarSays) {
  auto kek = LoadFixtureKey();
  ASSERT_TRUE(kek) << kek.error().message;
  for (const auto& v : ReadStoredVectors("artifact")) {
    SCOPED_TRACE(v.name);
    const std::string& open = v.expect.at("open");
    ASSERT_TRUE(open == "dek" || open == "rsa") << open;
    auto plain = open == "dek" ? encrypt::OpenArtifact(VectorDEK(), VectorSalt(), v.bytes)
                               : encrypt::OpenArtifact(*kek, VectorSalt(), v.bytes);
    if (v.expect.count("error")) {
      ASSERT_FALSE(plain) << "opened to " << Hex(*plain);
      EXPECT_EQ(plain.error().message, v.expect.at("error"));
    } else {
      ASSERT_TRUE(plain) << plain.error().message;
      EXPECT_EQ(Hex(*plain), v.expect.at("plaintext"));
    }
  }
}

TEST(ArtifactVectors, MatchRegeneration) {
  auto built = BuildArtifactVectors();
  ASSERT_TRUE(built) << built.error().message;
  expectMatchesRegeneration(*built, ReadStoredVectors("artifact"));
}

TEST(SignBlockVectors, EveryFileParsesAsItsSidecarSays) {
  auto key = LoadFixtureKey();
  ASSERT_TRUE(key) << key.error().message;
  for (const auto& v : ReadStoredVectors("signblock")) {
    SCOPED_TRACE(v.name);
    sign::SignBlock blk;
    auto s = blk.FromBytes(v.bytes);
    if (v.expect.count("error")) {
      ASSERT_FALSE(s) << "parsed";
      EXPECT_EQ(s.error().message, v.expect.at("error"));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE(blk.Validate());
    EXPECT_EQ(Hex(blk.ToBytes()), Hex(v.bytes)) << "does not re-serialize to the same bytes";
    // The signature covers the data after its length prefix, then the
    // certificate part as it stands in the block, then the extra config.
    const Bytes data = testing::FromHex(v.expect.at("signed"));
    ASSERT_GE(data.size(), 4u);
    Bytes covered(data.begin() + 4, data.end());
    if (blk.hasCertField) {
      Append(covered, blk.Cert);
      AppendU32Le(covered, blk.CertLength);
    }
    Append(covered, blk.ExtraConfig);
    EXPECT_TRUE(crypto::VerifyPkcs1v15Sha256Digest(key->pkey.get(), crypto::Sha256(covered), blk.Signature));
  }
}

TEST(SignBlockVectors, MatchRegeneration) {
  auto key = LoadFixtureKey();
  ASSERT_TRUE(key) << key.error().message;
  auto built = BuildSignBlockVectors(*key);
  ASSERT_TRUE(built) << built.error().message;
  expectMatchesRegeneration(*built, ReadStoredVectors("signblock"));
}

}  // namespace
}  // namespace qarn::vectors
