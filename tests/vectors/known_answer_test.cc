// Published known answers (RFC 8439 AEAD example, RFC 5869 cases 1-3) and
// chunk nonces computed independently of our code, so a wrapper or format
// regression shows up even where the Wycheproof files are not available.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "worker/crypto/chacha20poly1305.h"
#include "worker/crypto/hkdf.h"
#include "worker/encrypt/artifact_format.h"
#include "support/testutil.h"

namespace qarn::vectors {
namespace {

using testing::FromHex;
using testing::Hex;

// Checks sealing against the published bytes and opening against those same bytes, so a fault that
// merely cancels out between Seal and Open cannot pass.
TEST(KnownAnswer, ChaCha20Poly1305Rfc8439AeadExample) {
  const Bytes key = FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // 4 + 8 = 12 bytes; the space only separates the constant part from the IV, and FromHex has to
  // skip it.
  const Bytes nonce = FromHex("07000000 4041424344454647");
  const Bytes aad = FromHex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";  // tag

  auto aead = crypto::ChaCha20Poly1305::New(key);
  ASSERT_TRUE(aead);
  auto sealed = aead->Seal(nonce, aad, AsBytes(text));
  ASSERT_TRUE(sealed) << sealed.error().message;
  // Seal returns ciphertext and tag in one buffer: 114 bytes as long as the text, then 16 of tag,
  // 130 in all.
  EXPECT_EQ(Hex(*sealed), want);

  // Opens the published bytes rather than `sealed`, so this half does not depend on what Seal
  // produced.
  auto opened = aead->Open(nonce, aad, FromHex(want));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(AsChars(*opened), text);

  // One flipped bit anywhere, and a changed AAD byte, are refused.
  for (size_t at : {size_t{0}, sealed->size() - 1}) {
    // Starts from a fresh copy each time, so only one bit differs. Index 0 hits the ciphertext and
    // index 129 the last byte of the tag.
    Bytes bad = *sealed;
    bad[at] ^= 0x01;
    EXPECT_FALSE(aead->Open(nonce, aad, bad)) << "byte " << at;
  }
  Bytes badAad = aad;
  // Here ciphertext and tag are intact, so the refusal can only come from the associated data.
  badAad[0] ^= 0x80;
  EXPECT_FALSE(aead->Open(nonce, badAad, *sealed));
}

// All values are hex strings. The length of `okm` also decides how many bytes are requested.
struct HkdfCase {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  const char* okm;
};

TEST(KnownAnswer, HkdfSha256Rfc5869) {
  const HkdfCase cases[] = {
      {"case 1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
       "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
       "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // Empty salt and info: the salt defaults to a block of zeros.
      {"case 3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // HkdfSha256 fills the buffer it is given, so its size is the requested length: 42, 82 and 42
    // bytes. SHA-256 yields 32 bytes per expand step, so the cases need two, three and two steps
    // and also cover the chaining and a cut-off last block.
    Bytes out(FromHex(c.okm).size());
    auto s = crypto::HkdfSha256(FromHex(c.ikm), FromHex(c.salt), FromHex(c.info), out);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message;
    EXPECT_EQ(Hex(out), c.okm) << c.name;
  }
}

// Chunk nonces as an independent HKDF implementation computes them:
// HKDF-SHA-256(ikm = dek, salt, "chunk-nonce" ‖ index u32 LE), first 12 bytes.
TEST(KnownAnswer, ChunkNonces) {
  const Bytes dek = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const ByteView salt = AsBytes("qarn-vector-salt");
  // Index 1 is encoded as 01 00 00 00, so it and index 2 would expose a wrong byte order. 0 and
  // 0xFFFFFFFF read the same either way and cover the ends of the range instead.
  const struct {
    uint32_t index;
    const char* nonce;
  } cases[] = {
      {0, "edcaa44367d6f0967747adf9"},
      {1, "4282d3bf023995c990961527"},
      {2, "ef55863918cb3acf997b82bd"},
      {0xFFFFFFFF, "c3450393d168fbe0133169db"},
  };
  for (const auto& c : cases) {
    auto nonce = encrypt::deriveChunkNonce(dek, salt, c.index);
    ASSERT_TRUE(nonce) << nonce.error().message;
    EXPECT_EQ(Hex(*nonce), c.nonce) << "index " << c.index;
  }
  // Same key and index as the second case but no salt. The nonce differs from 4282..., which shows
  // that the salt really enters the derivation, and an empty one must be accepted rather than
  // refused.
  auto unsalted = encrypt::deriveChunkNonce(dek, {}, 1);
  ASSERT_TRUE(unsalted);
  EXPECT_EQ(Hex(*unsalted), "d7225496e62a61f41600450d");
}

}  // namespace
}  // namespace qarn::vectors
