// Wycheproof AEAD vectors through our ChaCha20-Poly1305 and AES-GCM wrappers,
// and through DecryptString, which opens AES-GCM under the signer key.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "worker/crypto/aes_gcm.h"
#include "worker/crypto/chacha20poly1305.h"
#include "worker/sign/encryption_key.h"
#include "support/testutil.h"
#include "vectors/wycheproof.h"

namespace qarn::vectors {
namespace {

using testing::Hex;

struct AeadCase {
  Bytes key, iv, aad, msg, ct, tag;
  bool valid = false;

  explicit AeadCase(const json::Value& t)
      : key(HexField(t, "key")), iv(HexField(t, "iv")), aad(HexField(t, "aad")), msg(HexField(t, "msg")),
        ct(HexField(t, "ct")), tag(HexField(t, "tag")), valid(Str(t, "result") == "valid") {}

  Bytes Sealed() const {
    Bytes s = ct;
    Append(s, tag);
    return s;
  }
};

// chachaCheck returns why a test failed, or "" when our wrapper did what the
// vector says: valid ones seal to exactly ct‖tag and open back; invalid ones
// are refused on open, and a nonce of another size is refused on seal too.
std::string chachaCheck(const AeadCase& c) {
  auto aead = crypto::ChaCha20Poly1305::New(c.key);
  if (!aead) return "New: " + aead.error().message;
  auto opened = aead->Open(c.iv, c.aad, c.Sealed());
  if (!c.valid) {
    if (opened) return "invalid vector opened";
    if (c.iv.size() != crypto::ChaCha20Poly1305::kNonceSize) {
      // These vectors carry no tag, so opening fails either way; sealing shows
      // that the nonce itself is refused rather than padded or cut.
      auto sealed = aead->Seal(c.iv, c.aad, c.msg);
      if (sealed) return "sealed with a " + std::to_string(c.iv.size()) + "-byte nonce";
      if (sealed.error().message != "chacha20poly1305: bad nonce length") {
        return "seal refused with " + sealed.error().message;
      }
    } else if (opened.error().message != "chacha20poly1305: message authentication failed") {
      return "refused with " + opened.error().message;
    }
    return "";
  }
  auto sealed = aead->Seal(c.iv, c.aad, c.msg);
  if (!sealed) return "Seal: " + sealed.error().message;
  if (*sealed != c.Sealed()) return "sealed " + Hex(*sealed) + ", want " + Hex(c.Sealed());
  if (!opened) return "Open: " + opened.error().message;
  if (*opened != c.msg) return "opened " + Hex(*opened);
  return "";
}

TEST(WycheproofAead, ChaCha20Poly1305) {
  VectorFile f = LoadVectorFile("chacha20_poly1305_test.json");
  if (!f.skipReason.empty()) GTEST_SKIP() << f.skipReason;
  ASSERT_TRUE(f.error.empty()) << f.error;
  Tally tally(f.name);
  for (const auto& group : Get(f.doc, "testGroups").items()) {
    for (const auto& t : Get(group, "tests").items()) tally.Record(t, chachaCheck(AeadCase(t)));
  }
  tally.Finish(f.doc);
}

// gcmCheck is chachaCheck for AES-GCM with its own error texts.
std::string gcmCheck(const AeadCase& c) {
  auto opened = crypto::AesGcmOpen(c.key, c.iv, c.Sealed(), c.aad);
  if (!c.valid) {
    if (opened) return "invalid vector opened";
    if (opened.error().message != "message authentication failed") return "refused with " + opened.error().message;
    return "";
  }
  auto sealed = crypto::AesGcmSeal(c.key, c.iv, c.msg, c.aad);
  if (!sealed) return "Seal: " + sealed.error().message;
  if (*sealed != c.Sealed()) return "sealed " + Hex(*sealed) + ", want " + Hex(c.Sealed());
  if (!opened) return "Open: " + opened.error().message;
  if (Hex(opened->view()) != Hex(c.msg)) return "opened " + Hex(opened->view());
  return "";
}

TEST(WycheproofAead, AesGcm) {
  VectorFile f = LoadVectorFile("aes_gcm_test.json");
  if (!f.skipReason.empty()) GTEST_SKIP() << f.skipReason;
  ASSERT_TRUE(f.error.empty()) << f.error;
  Tally tally(f.name);
  for (const auto& group : Get(f.doc, "testGroups").items()) {
    const bool applicable = Int(group, "ivSize") == 96 && Int(group, "tagSize") == 128;
    for (const auto& t : Get(group, "tests").items()) {
      AeadCase c(t);
      if (!applicable) {
        tally.NotApplicable("our AES-GCM takes 12-byte nonces only");
        // Not applicable, but it must not slip through either: our wrapper
        // refuses the nonce instead of padding or hashing it.
        auto opened = crypto::AesGcmOpen(c.key, c.iv, c.Sealed(), c.aad);
        EXPECT_FALSE(opened) << "tcId " << Int(t, "tcId") << " opened with a " << c.iv.size() << "-byte nonce";
        if (!opened) {
          EXPECT_EQ(opened.error().message, "invalid aes-gcm nonce size");
        }
        continue;
      }
      tally.Record(t, gcmCheck(c));
    }
  }
  tally.Finish(f.doc);
}

// ScopedKeyEnv points the signer encryption key at one vector's key for the
// duration of a DecryptString call and restores what was there.
class ScopedKeyEnv {
 public:
  explicit ScopedKeyEnv(const std::string& value) {
    if (const char* old = std::getenv(sign::kEncryptionKeyEnv)) old_ = old;
    qarn::testing::SetEnv(sign::kEncryptionKeyEnv, value.c_str());
  }
  ~ScopedKeyEnv() { qarn::testing::SetEnv(sign::kEncryptionKeyEnv, old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::string> old_;
};

// The vectors without additional data, run end to end through DecryptString:
// Base64(nonce ‖ ciphertext ‖ tag) under the key from the environment.
TEST(WycheproofAead, AesGcmThroughDecryptString) {
  VectorFile f = LoadVectorFile("aes_gcm_test.json");
  if (!f.skipReason.empty()) GTEST_SKIP() << f.skipReason;
  ASSERT_TRUE(f.error.empty()) << f.error;
  int ran = 0;
  for (const auto& group : Get(f.doc, "testGroups").items()) {
    if (Int(group, "ivSize") != 96 || Int(group, "tagSize") != 128) continue;
    for (const auto& t : Get(group, "tests").items()) {
      AeadCase c(t);
      if (!c.aad.empty()) continue;
      ++ran;
      ScopedKeyEnv env(EncodeBase64(c.key));
      Bytes blob = c.iv;
      Append(blob, c.Sealed());
      auto plain = sign::DecryptString(EncodeBase64(blob));
      if (c.valid) {
        ASSERT_TRUE(plain) << "tcId " << Int(t, "tcId") << ": " << plain.error().message;
        EXPECT_EQ(Hex(plain->view()), Hex(c.msg)) << "tcId " << Int(t, "tcId");
      } else {
        ASSERT_FALSE(plain) << "tcId " << Int(t, "tcId") << " opened";
        EXPECT_EQ(plain.error().message, "message authentication failed") << "tcId " << Int(t, "tcId");
      }
    }
  }
  std::printf("[ vectors  ] aes_gcm_test.json through DecryptString: %d tests without additional data\n", ran);
  EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace qarn::vectors
