// Wrapping keys: PEM and DER forms of RSA public keys, and how the methods
// turn key sources into PKIX DER and encryptor options.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/context.h"
#include "worker/encrypt/encryptor.h"
#include "sign_test_support.h"
#include "signing_fixtures.h"
#include "support/testutil.h"
#include "worker/process/ipc_errors.h"
#include "worker/process/public_keys.h"
#include "worker/process/wrapping_key.h"
#include "wrapping_fixtures.h"

namespace qarn::worker {
namespace {

using qarn::sign::testing::EcKey;
using qarn::sign::testing::EncodePrivateKey;
using qarn::sign::testing::RsaKey;
using testing::PemText;
using testing::Pkcs1DerOf;
using testing::PkixDerOf;

// CopyOfRsaKey is the public half of RsaKey() as the wrapping key loader
// returns it.
crypto::RsaPublicKey CopyOfRsaKey() { return *parseRSAPublicKeyPKIXDER(PkixDerOf(RsaKey().pkey.get())); }

// The encoding is found from the block's bytes and not from its label: the CERTIFICATE block holds
// PKCS#1 and is still accepted. The last case puts text before the first block and an EC key after
// it. Since the RSA key comes back, the first block decides and what follows it is not read as a
// key.
TEST(PublicKeysTest, PemOfEitherEncodingUnderAnyLabelGivesPkixDer) {
  const Bytes pkix = PkixDerOf(RsaKey().pkey.get());
  const Bytes pkcs1 = Pkcs1DerOf(RsaKey().pkey.get());
  const std::string cases[] = {
      PemText("RSA PUBLIC KEY", pkcs1),
      PemText("PUBLIC KEY", pkix),
      PemText("CERTIFICATE", pkcs1),
      "leading text\n" + PemText("X", pkix) + PemText("PUBLIC KEY", PkixDerOf(EcKey())),
  };
  for (const std::string& pem : cases) {
    auto der = parseRSAPublicKeyToPKIXDER(AsBytes(pem));
    ASSERT_TRUE(der) << pem << der.error().message;
    EXPECT_EQ(*der, pkix);
  }
  // Raw DER takes the same normalisation without the PEM step: PKCS#1 is rewritten as PKIX, and
  // PKIX comes out byte for byte as it went in.
  for (const Bytes& der : {pkcs1, pkix}) {
    auto out = parseRSAPublicKeyDERToPKIXDER(der);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, pkix);
  }
}

TEST(PublicKeysTest, Failures) {
  const Bytes privatePkcs1 = EncodePrivateKey(RsaKey().pkey.get(), "DER", "type-specific");
  struct Case {
    const char* name;
    std::string pem;
    const char* want;
  };
  // The messages separate three stages: no complete PEM block was found, a block held bytes that
  // are no RSA public key, or a well-formed key was of another type. A block without its END line
  // counts as no block at all.
  const Case pemCases[] = {
      {"no block", "-----BEGIN PUBLIC KEY-----\nAAAA\n", "invalid public key pem"},
      {"empty", "", "invalid public key pem"},
      {"not a key", PemText("PUBLIC KEY", AsBytes("garbage")), "invalid public key"},
      {"a private key", PemText("RSA PRIVATE KEY", privatePkcs1), "invalid public key"},
      {"pkix with a trailing byte", PemText("PUBLIC KEY", [] {
         Bytes b = PkixDerOf(RsaKey().pkey.get());
         // The zero byte follows a complete, valid key, so a parser that stopped at the end of the
         // key's own structure and ignored the rest would accept it.
         b.push_back(0);
         return b;
       }()), "invalid public key"},
      {"ec key", PemText("PUBLIC KEY", PkixDerOf(EcKey())), "public key is not rsa"},
  };
  for (const Case& c : pemCases) {
    auto r = parseRSAPublicKeyToPKIXDER(AsBytes(c.pem));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
  // The same garbage gives "invalid public key" when it arrives inside PEM, so the message also
  // tells which entry point refused it. Empty DER is an error like any other.
  EXPECT_EQ(parseRSAPublicKeyDERToPKIXDER(AsBytes("garbage")).error().message, "invalid public key der");
  EXPECT_EQ(parseRSAPublicKeyDERToPKIXDER({}).error().message, "invalid public key der");
  EXPECT_EQ(parseRSAPublicKeyDERToPKIXDER(PkixDerOf(EcKey())).error().message, "public key is not rsa");
  EXPECT_EQ(parseRSAPublicKeyPKIXDER(PkixDerOf(EcKey())).error().message, "public key is not rsa");
  // Only PKIX is accepted where the DER has already been normalised.
  EXPECT_FALSE(parseRSAPublicKeyPKIXDER(Pkcs1DerOf(RsaKey().pkey.get())));
}

TEST(WrappingKeyTest, SourcesAndTheirErrors) {
  qarn::testing::TempDir dir;
  const auto k = testing::WriteWrapKeys(dir);
  const Bytes pkix = PkixDerOf(RsaKey().pkey.get());
  struct Case {
    const char* name;
    std::string wrapKey, path;
    std::optional<ipc::ErrorDef> want;
  };
  // An empty want means the source must load. Where both sources are given, a base64 fault in the
  // DER is reported even though the PEM path beside it is good, so there is no fallback from one
  // to the other.
  const Case cases[] = {
      {"pkcs1 der", k.pkcs1B64, "", std::nullopt},
      {"pkix der", k.pkixB64, "", std::nullopt},
      {"der wins, the path is never read", k.pkixB64, k.missing, std::nullopt},
      {"der with line breaks", k.pkixB64.substr(0, 10) + "\r\n" + k.pkixB64.substr(10), "", std::nullopt},
      {"pkcs1 pem", "", k.pkcs1Pem, std::nullopt},
      {"pkix pem", "", k.pkixPem, std::nullopt},
      {"pem with another label", "", k.oddLabel, std::nullopt},
      {"der not base64", "%%%", k.pkixPem, ipc::kInvalidWrapKey},
      {"der not a key", EncodeBase64(AsBytes("garbage")), "", ipc::kInvalidEncryptionKey},
      {"ec der", k.ecB64, "", ipc::kInvalidEncryptionKey},
      {"ec pem", "", k.ecPem, ipc::kInvalidEncryptionKey},
      {"no pem block", "", k.notPem, ipc::kInvalidEncryptionKey},
      {"missing file", "", k.missing, ipc::kEncryptionKeyReadFailed},
      {"a directory", "", dir.path(), ipc::kEncryptionKeyReadFailed},
  };
  for (const Case& c : cases) {
    auto r = loadWrappingKey(c.wrapKey, c.path);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.want->error()) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message;
      // The loaded key is encoded again and compared, which proves that the accepted forms lead to
      // the same key and not merely to some key.
      EXPECT_EQ(PkixDerOf(r->pkey.get()), pkix) << c.name;
    }
  }
}

TEST(WrappingKeyTest, FixedDataKeyIsWhatTheKeystoreEntryUnwrapsTo) {
  qarn::testing::TempDir dir;
  Bytes dek(32);
  // The bytes run 1, 8, 15 up to 218 without wrapping round, so they are all different and a
  // shifted or shortened data key cannot compare equal.
  for (size_t i = 0; i < dek.size(); ++i) dek[i] = static_cast<uint8_t>(i * 7 + 1);
  auto opts = wrappingOptions(9, CopyOfRsaKey(), EncodeBase64(dek));
  ASSERT_TRUE(opts);
  auto enc = encrypt::NewEncryptor(*opts);
  ASSERT_TRUE(enc);
  auto first = enc->WriteWrappedDEKKeystoreFile(Background(), dir.File("ks"));
  // The second write goes to the path the first one used, so an existing file must not make it
  // fail.
  auto second = enc->WriteWrappedDEKKeystoreFile(Background(), dir.File("ks"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->keyID, 9u);
  EXPECT_NE(first->wrappedDEK, second->wrappedDEK) << "OAEP is randomized";
  // The two wrapped forms differ, yet both must open to the same data key. The ciphertext starts
  // at offset 5, after a prefix whose first byte is checked here.
  for (const auto* w : {&*first, &*second}) {
    ASSERT_EQ(w->wrappedDEK[0], 16) << "RSA-OAEP SHA-256";
    auto unwrapped =
        testing::RsaOaepSha256Decrypt(RsaKey().pkey.get(), ByteView(w->wrappedDEK).subspan(5));
    ASSERT_TRUE(unwrapped);
    EXPECT_EQ(*unwrapped, dek);
  }
}

// The lengths 31 and 33 sit on either side of the only valid one. The last entry drops one
// character from the 44 that encode 32 bytes, which leaves 43 and breaks the groups of four.
TEST(WrappingKeyTest, DataKeyMustBe32BytesOfBase64) {
  for (const std::string& dek : {EncodeBase64(Bytes(31, 1)), EncodeBase64(Bytes(33, 1)), std::string("%%%%"),
                                 EncodeBase64(Bytes(32, 1)).substr(1)}) {
    auto r = wrappingOptions(1, CopyOfRsaKey(), dek);
    ASSERT_FALSE(r) << dek;
    EXPECT_EQ(r.error(), ipc::kInvalidEncryptionDEK.error());
    EXPECT_EQ(decodeDEK(dek).error(), ipc::kInvalidEncryptionDEK.error());
  }
  // The data key is valid here, so the error can only come from the empty public key.
  EXPECT_EQ(wrappingOptions(1, crypto::RsaPublicKey{}, EncodeBase64(Bytes(32, 1))).error(),
            ipc::kInvalidEncryptionKey.error());
}

}  // namespace
}  // namespace qarn::worker
