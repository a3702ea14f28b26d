// The crypto wrappers the artifact format is built on: ChaCha20-Poly1305,
// HKDF-SHA-256, RSA-OAEP and RSA public key DER.
#include <gtest/gtest.h>

#include "crypto/chacha20poly1305.h"
#include "crypto/hkdf.h"
#include "crypto/rsa_oaep.h"
#include "crypto/rsa_public_key.h"
#include "crypto/sha256.h"
#include "encrypt/test_fixtures.h"
#include "support/testutil.h"

namespace qarn::crypto {
namespace {

using qarn::testing::FromHex;
using qarn::testing::Hex;
namespace fx = qarn::encrypt::testing;

// RFC 8439, section 2.8.2.
TEST(ChaCha20Poly1305Test, Rfc8439AeadVector) {
  const Bytes key = FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = FromHex("070000004041424344454647");
  const Bytes aad = FromHex("50515253c0c1c2c3c4c5c6c7");
  const std::string msg =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  // The last 32 hex digits are the 16-byte tag, which Seal appends to the ciphertext.
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";

  auto aead = ChaCha20Poly1305::New(key);
  ASSERT_TRUE(aead);
  auto sealed = aead->Seal(nonce, aad, AsBytes(msg));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Hex(*sealed), want);

  // The same context opens it again after sealing (direction switches per call).
  auto opened = aead->Open(nonce, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(AsChars(*opened), msg);
}

TEST(ChaCha20Poly1305Test, RejectsBadKeyLength) {
  // 31 and 33 sit on either side of the one accepted length, 32.
  for (size_t n : {0, 16, 31, 33}) {
    auto aead = ChaCha20Poly1305::New(Bytes(n));
    ASSERT_FALSE(aead) << n;
    EXPECT_EQ(aead.error().message, "chacha20poly1305: bad key length");
  }
}

TEST(ChaCha20Poly1305Test, AnyChangeFailsAndWipesOutput) {
  auto aead = ChaCha20Poly1305::New(Bytes(32, 7));
  ASSERT_TRUE(aead);
  const Bytes nonce(12, 1), aad = ToBytes("aad"), msg = fx::Pattern(100);
  auto sealed = aead->Seal(nonce, aad, msg);
  ASSERT_TRUE(sealed);

  struct Case { const char* name; Bytes nonce, aad, sealed; };
  // Each altered input differs from the sealed one by a single bit, the smallest change the tag
  // has to catch.
  Bytes flippedCt = *sealed; flippedCt[3] ^= 1;
  Bytes flippedTag = *sealed; flippedTag.back() ^= 0x80;
  Bytes otherNonce = nonce; otherNonce[11] ^= 1;
  const Case cases[] = {
      {"ciphertext", nonce, aad, flippedCt},
      {"tag", nonce, aad, flippedTag},
      {"nonce", otherNonce, aad, *sealed},
      {"aad", nonce, ToBytes("aae"), *sealed},
      {"truncated", nonce, aad, Bytes(sealed->begin(), sealed->end() - 1)},
  };
  for (const auto& c : cases) {
    // The 0xAA fill makes the wipe visible: output that was never touched would keep it, and
    // leaked plaintext would differ from zero as well. The truncated case has 115 sealed bytes, so
    // its output is 99 bytes long.
    Bytes out(c.sealed.size() - 16, 0xAA);
    auto s = aead->OpenTo(c.nonce, c.aad, c.sealed, out);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, "chacha20poly1305: message authentication failed") << c.name;
    EXPECT_EQ(out, Bytes(out.size(), 0)) << c.name << ": unauthenticated plaintext left behind";
  }
  // Fifteen bytes can't even hold a tag. Subtracting 16 from that size would wrap around, so the
  // input must be refused by length, with the same message as a bad tag.
  EXPECT_EQ(aead->Open(nonce, aad, Bytes(15)).error().message, "chacha20poly1305: message authentication failed");
  // The context still works after failures.
  EXPECT_TRUE(aead->Open(nonce, aad, *sealed));
}

TEST(ChaCha20Poly1305Test, SealsInPlace) {
  auto aead = ChaCha20Poly1305::New(Bytes(32, 9));
  ASSERT_TRUE(aead);
  const Bytes nonce(12, 2), msg = fx::Pattern(1000);
  auto want = aead->Seal(nonce, {}, msg);
  ASSERT_TRUE(want);
  Bytes buf = msg;
  // Grow the buffer before taking the view below, since a resize may move the storage. The extra
  // 16 bytes receive the tag.
  buf.resize(msg.size() + 16);
  // Input and output start at the same address, so each plaintext byte is overwritten by its own
  // ciphertext byte.
  ASSERT_TRUE(aead->SealTo(nonce, {}, ByteView(buf).first(msg.size()), buf));
  EXPECT_EQ(buf, *want);
}

// RFC 5869, test case 1.
TEST(HkdfTest, Rfc5869TestCase1) {
  const Bytes ikm = FromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const Bytes salt = FromHex("000102030405060708090a0b0c");
  const Bytes info = FromHex("f0f1f2f3f4f5f6f7f8f9");
  // 42 bytes are one full 32-byte SHA-256 block plus 10 bytes of the next, so the expansion has to
  // chain a second block.
  Bytes okm(42);
  ASSERT_TRUE(HkdfSha256(ikm, salt, info, okm));
  EXPECT_EQ(Hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  // A prefix of the output stream is the same stream cut short.
  Bytes prefix(12);
  // HKDF doesn't mix the requested length into its output, so a 12-byte request must equal the
  // first 12 of the 42 bytes.
  ASSERT_TRUE(HkdfSha256(ikm, salt, info, prefix));
  EXPECT_EQ(prefix, Bytes(okm.begin(), okm.begin() + 12));
}

TEST(RsaOaepTest, RoundTripsWithEitherHashAndRejectsTheOther) {
  const auto& key = fx::RsaKey();
  const Bytes dek(32, 0x5A);
  // Runs both ways round, so each hash is used once for wrapping and once as the mismatched one.
  for (auto [md, other] : {std::pair{Sha256Md(), Sha1Md()}, std::pair{Sha1Md(), Sha256Md()}}) {
    auto ct = RsaOaepEncrypt(fx::PublicOf(key), md, dek);
    ASSERT_TRUE(ct) << ct.error().message;
    // RSA output is as long as the modulus, 256 bytes for a 2048-bit key, however short the input.
    EXPECT_EQ(ct->size(), 256u);
    auto again = RsaOaepEncrypt(fx::PublicOf(key), md, dek);
    ASSERT_TRUE(again);
    EXPECT_NE(*ct, *again) << "OAEP must be randomized";

    auto pt = RsaOaepDecrypt(key, md, *ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->copy(), dek);
    // The key is right here and only the hash differs, so it is the OAEP padding check that fails.
    auto wrongHash = RsaOaepDecrypt(key, other, *ct);
    ASSERT_FALSE(wrongHash);
    EXPECT_EQ(wrongHash.error().message, "rsa-oaep: decryption error");
    EXPECT_FALSE(RsaOaepDecrypt(fx::OtherRsaKey(), md, *ct));
  }
}

// MarshalPkixPublicKeyDer builds the SubjectPublicKeyInfo itself; OpenSSL's
// own encoder (i2d_PUBKEY) is the oracle, over keys whose modulus and
// exponent lengths vary.
TEST(RsaPublicKeyTest, MarshalsTheSameBytesAsOpenSslsEncoder) {
  // The pointers in this list are borrowed. The first two belong to the fixtures; generated holds
  // the adopted keys and has to live as long as the list is used.
  std::vector<EVP_PKEY*> keys{fx::RsaKey().pkey.get(), fx::OtherRsaKey().pkey.get()};
  std::vector<PKey> generated;
  // The sizes vary the DER integer. 1024 and 1032 bits fill their top byte, so a leading zero byte
  // is needed to keep the number positive. 1535 bits leave the top bit clear and need none.
  // Exponent 3 takes one byte and 65537 takes three.
  for (unsigned bits : {1024u, 1032u, 1535u}) {
    for (unsigned exponent : {3u, 65537u}) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
      ASSERT_NE(ctx, nullptr);
      BIGNUM* e = BN_new();
      BN_set_word(e, exponent);
      EVP_PKEY* raw = nullptr;
      ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)), 1);
      // The set1 form leaves ownership of e with the caller, so it is freed below, once the key
      // has been generated.
      ASSERT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e), 1);
      ASSERT_EQ(EVP_PKEY_generate(ctx, &raw), 1);
      BN_free(e);
      EVP_PKEY_CTX_free(ctx);
      generated.push_back(AdoptPKey(raw));
      keys.push_back(raw);
    }
  }
  for (EVP_PKEY* key : keys) {
    // With a null output i2d_PUBKEY just returns the length. The second call advances the pointer
    // it is given, so it gets the copy p while want keeps its start.
    const int len = i2d_PUBKEY(key, nullptr);
    ASSERT_GT(len, 0);
    Bytes want(static_cast<size_t>(len));
    unsigned char* p = want.data();
    ASSERT_EQ(i2d_PUBKEY(key, &p), len);
    auto got = MarshalPkixPublicKeyDer(key);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(Hex(*got), Hex(want)) << EVP_PKEY_get_bits(key) << " bits";
  }
  EXPECT_FALSE(MarshalPkixPublicKeyDer(nullptr));
}

TEST(RsaPublicKeyTest, ParsesBothEncodingsAndRejectsOthers) {
  const auto& key = fx::RsaKey();
  const Bytes pkix = fx::PkixDer(key), pkcs1 = fx::Pkcs1Der(key);

  auto fromPkcs1 = ParseRsaPublicKeyPkcs1Der(pkcs1);
  ASSERT_TRUE(fromPkcs1);
  // PKCS#1 holds only modulus and exponent, and PKIX wraps those with an algorithm identifier.
  // Re-encoding the parsed key to the same PKIX bytes shows that both parts survived.
  auto reencoded = MarshalPkixPublicKeyDer(fromPkcs1->pkey.get());
  ASSERT_TRUE(reencoded);
  EXPECT_EQ(*reencoded, pkix);
  ASSERT_TRUE(ParsePkixRsaPublicKeyDer(pkix));

  // Each parser takes only its own form, whole.
  EXPECT_FALSE(ParseRsaPublicKeyPkcs1Der(pkix));
  EXPECT_EQ(ParsePkixRsaPublicKeyDer(pkcs1).error().message, "invalid pkix public key");
  // One extra byte after a complete key must fail, even though the DER before it is well formed.
  Bytes trailing = pkix;
  trailing.push_back(0);
  EXPECT_EQ(ParsePkixRsaPublicKeyDer(trailing).error().message, "invalid pkix public key");
  trailing = pkcs1;
  trailing.push_back(0);
  EXPECT_EQ(ParseRsaPublicKeyPkcs1Der(trailing).error().message, "invalid pkcs1 public key");
  // An EC key is a valid PKIX structure, so it gets past the DER parsing and is refused for its
  // type, with a message of its own.
  EXPECT_EQ(ParsePkixRsaPublicKeyDer(fx::EcPkixDer()).error().message, "public key is not rsa");
  EXPECT_FALSE(ParsePkixRsaPublicKeyDer({}));
}

}  // namespace
}  // namespace qarn::crypto
