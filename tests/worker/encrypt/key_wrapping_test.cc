// Key wrappers, public key parsing, the remote client cache and DEKStore.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "worker/crypto/rsa_oaep.h"
#include "worker/crypto/sha256.h"
#include "worker/encrypt/dek_store.h"
#include "worker/encrypt/fixed_dek_key_wrapper.h"
#include "worker/encrypt/keyhub.h"
#include "worker/encrypt/public_key_der.h"
#include "worker/encrypt/rsa_oaep_key_wrapper.h"
#include "worker/encrypt/test_fixtures.h"
#include "support/testutil.h"

namespace qarn::encrypt {
namespace {

namespace fx = testing;

// Checks the path a data key takes: an RSA wrapper draws a key or hands out a fixed one and
// encrypts it, a client-backed wrapper delegates the encryption, and a store keeps the first
// result for later callers. Many failure checks give several bad inputs at once and compare the
// exact message, so they pin the order of validation as well as its outcome. RSA ciphertexts are
// decrypted with the fixture's private key to prove the round trip. Codes 16 (SHA-256) and 17
// (SHA-1) tie an algorithm name to its hash and to the wrapped result.
TEST(WrapAlgTest, NameAndCodeMappings) {
  EXPECT_EQ(*keyhubEncryptAlgoToWrapAlg("RSAES_OAEP_SHA_256"), 16);
  EXPECT_EQ(*keyhubEncryptAlgoToWrapAlg("RSAES_OAEP_SHA_1"), 17);
  // Matching is exact: a change of case or one trailing blank is enough to be refused.
  for (const char* bad : {"", "rsaes_oaep_sha_256", "RSAES_OAEP_SHA_512", "RSAES_OAEP_SHA_256 "}) {
    EXPECT_EQ(keyhubEncryptAlgoToWrapAlg(bad).error().message, "unsupported keyhub encrypt algo") << bad;
  }
  // The outer dereference unwraps the result, which holds a function; calling it must yield the
  // same digest pointer, not just an equivalent digest.
  EXPECT_EQ((*rsaOAEPWrapAlgToHashNew(16))(), crypto::Sha256Md());
  EXPECT_EQ((*rsaOAEPWrapAlgToHashNew(17))(), crypto::Sha1Md());
  // 15 and 18 sit just outside the accepted pair 16 and 17; 0 and 255 are the ends of the uint8_t
  // range.
  for (uint8_t bad : {0, 15, 18, 255}) {
    EXPECT_EQ(rsaOAEPWrapAlgToHashNew(bad).error().message, "unsupported wrap algorithm");
  }
  auto fixed = rsaOAEPWrapAlgAndHashNew("RSAES_OAEP_SHA_256");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->wrapAlg, 16);
  EXPECT_EQ(fixed->hashNew(), crypto::Sha256Md());
  // The name lookup above accepts SHA-1, but this combined lookup refuses it, so the two are not
  // interchangeable.
  EXPECT_FALSE(rsaOAEPWrapAlgAndHashNew("RSAES_OAEP_SHA_1"));
}

TEST(PublicKeyDERTest, AcceptsPkcs1AndPkixRsaOnly) {
  const Bytes pkix = fx::PkixDer(fx::RsaKey()), pkcs1 = fx::Pkcs1Der(fx::RsaKey());
  EXPECT_TRUE(parseRSAPublicKeyDER(pkix));
  EXPECT_TRUE(parseRSAPublicKeyDER(pkcs1));
  // An EC key gets its own message, distinct from the one for bytes that are no key at all.
  EXPECT_EQ(parseRSAPublicKeyDER(fx::EcPkixDer()).error().message, "public key is not rsa");

  // Both encodings of one key must normalize to identical bytes, so input that is already PKIX
  // comes back unchanged.
  EXPECT_EQ(*parseRSAPublicKeyDERToPKIXDER(pkcs1), pkix);
  EXPECT_EQ(*parseRSAPublicKeyDERToPKIXDER(pkix), pkix);
  EXPECT_EQ(parseRSAPublicKeyDERToPKIXDER(ToBytes("junk")).error().message, "invalid public key der");
  EXPECT_EQ(parseRSAPublicKeyDERToPKIXDER(fx::EcPkixDer()).error().message, "public key is not rsa");

  EXPECT_TRUE(parseRSAPublicKeyPKIXDER(pkix));
  EXPECT_FALSE(parseRSAPublicKeyPKIXDER(pkcs1)) << "PKCS#1 is not PKIX";
  EXPECT_EQ(parseRSAPublicKeyPKIXDER(fx::EcPkixDer()).error().message, "public key is not rsa");
}

// The checks run in the order key length, RSA key, hash. Each failing case also leaves the later
// items missing, so swapping two checks would change the reported message.
TEST(RsaWrapperTest, WrapChecksInOrderAndUnwrapsToTheKey) {
  const auto pub = fx::PublicOf(fx::RsaKey());
  const Bytes dek(32, 0x21);
  struct Case {
    const char* name;
    crypto::RsaPublicKey pub;
    HashNew hash;
    Bytes dek;
    std::string want;
  };
  const Case cases[] = {
      {"short dek before missing key", crypto::RsaPublicKey{}, nullptr, Bytes(31), "invalid dek length"},
      {"missing key before missing hash", crypto::RsaPublicKey{}, nullptr, dek, "missing rsa public key"},
      {"missing hash", pub, nullptr, dek, "missing hash function"},
  };
  for (const auto& c : cases) {
    rsaOAEPKeyWrapper random(c.pub, c.hash, 16);
    // This wrapper holds a valid 32-byte key even in the 31-byte case, so the length error there
    // must come from the argument to WrapDEK, not from the stored key.
    rsaOAEPFixedDEKKeyWrapper fixed(c.pub, c.hash, 16, dek);
    EXPECT_EQ(random.WrapDEK(Background(), {c.dek, {}}).error().message, c.want) << c.name;
    EXPECT_EQ(fixed.WrapDEK(Background(), {c.dek, {}}).error().message, c.want) << c.name;
  }

  rsaOAEPKeyWrapper sha1(pub, &crypto::Sha1Md, 17);
  auto a = sha1.WrapDEK(Background(), {dek, {}});
  auto b = sha1.WrapDEK(Background(), {dek, {}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->WrapAlg, 17);
  // RSA ciphertext is as long as the modulus: 256 bytes means a 2048-bit key.
  EXPECT_EQ(a->Ct.size(), 256u);
  // OAEP mixes in a fresh random seed, so wrapping the same key twice gives different ciphertexts.
  // Code must not compare ciphertexts to tell whether two keys are equal.
  EXPECT_NE(a->Ct, b->Ct);
  EXPECT_EQ(qarn::testing::Revealed(*crypto::RsaOaepDecrypt(fx::RsaKey(), crypto::Sha1Md(), a->Ct)), dek);

  auto g1 = sha1.GenerateDEK(Background()), g2 = sha1.GenerateDEK(Background());
  ASSERT_TRUE(g1 && g2);
  EXPECT_EQ(g1->size(), 32u);
  EXPECT_NE(qarn::testing::Revealed(*g1), qarn::testing::Revealed(*g2));
}

TEST(FixedDEKWrapperTest, HandsOutItsKeyOnlyWhen32Bytes) {
  const auto pub = fx::PublicOf(fx::RsaKey());
  // Construction takes a 31-byte key without complaint; the error appears only once GenerateDEK is
  // called.
  rsaOAEPFixedDEKKeyWrapper shortKey(pub, &crypto::Sha256Md, 16, Bytes(31, 1));
  EXPECT_EQ(shortKey.GenerateDEK(Background()).error().message, "invalid dek length");

  const Bytes dek(32, 0x77);
  rsaOAEPFixedDEKKeyWrapper w(pub, &crypto::Sha256Md, 16, dek);
  auto got = w.GenerateDEK(Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(qarn::testing::Revealed(*got), dek);
  // The request borrows a view of the key, so the result that owns it has to stay alive during the
  // call.
  auto wrapped = w.WrapDEK(Background(), {got->view(), {}});
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(qarn::testing::Revealed(*crypto::RsaOaepDecrypt(fx::RsaKey(), crypto::Sha256Md(), wrapped->Ct)), dek);
}

// Stands in for the remote client by echoing its inputs as the ciphertext, which lets a test see
// exactly which alias, algorithm and key bytes the wrapper passed on. Decryption fails outright
// because wrapping has no use for it.
class FakeKeyhub : public keyhubAsymmetricClient {
 public:
  Result<Bytes> AsymmetricDecryptWithContext(const Context&, const std::string&, ByteView,
                                             const std::string&) override {
    return Fail("not used");
  }
  Result<Bytes> AsymmetricEncryptWithContext(const Context&, const std::string& alias, ByteView pt,
                                             const std::string& algo) override {
    Bytes out = ToBytes(alias + "/" + algo + "/");
    Append(out, pt);
    return out;
  }
};

TEST(KeyhubTest, ProcessClientIsDisabledAndCached) {
  // The second pass shows that asking again yields the same error.
  for (int i = 0; i < 2; ++i) {
    auto c = getDefaultKEYHUBClient();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "keyhub support is disabled when building with -tags localonly");
  }

  // Atomic because the factory may run on whichever of the eight threads gets there first.
  std::atomic<int> calls{0};
  KEYHUBClientCache failing([&]() -> Result<KEYHUBClientPtr> {
    ++calls;
    return Fail("boom");
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] { EXPECT_EQ(failing.Get().error().message, "boom"); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls, 1) << "the factory runs once and its error is kept";

  auto client = std::make_shared<FakeKeyhub>();
  KEYHUBClientCache ok([&]() -> Result<KEYHUBClientPtr> { return client; });
  // Comparing raw pointers proves that repeated calls return the very client the factory supplied.
  EXPECT_EQ(ok.Get()->get(), client.get());
  EXPECT_EQ(ok.Get()->get(), client.get());
}

TEST(KeyhubTest, WrapperChecksInOrderAndPassesCiphertextThrough) {
  auto client = std::make_shared<FakeKeyhub>();
  const Bytes dek(32, 1);
  // The null client and the empty alias are wrong here too, yet the key length is reported first;
  // the next two checks repair one input at a time.
  EXPECT_EQ(keyhubAsymmetricKeyWrapper(nullptr, "", "x", 16).WrapDEK(Background(), {Bytes(31), {}}).error().message,
            "invalid dek length");
  EXPECT_EQ(keyhubAsymmetricKeyWrapper(nullptr, "", "x", 16).WrapDEK(Background(), {dek, {}}).error().message,
            "missing keyhub client");
  EXPECT_EQ(keyhubAsymmetricKeyWrapper(client, "", "x", 16).WrapDEK(Background(), {dek, {}}).error().message,
            "missing keyhub key alias");
  auto w = keyhubAsymmetricKeyWrapper(client, "kek", "RSAES_OAEP_SHA_1", 17).WrapDEK(Background(), {dek, {}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->WrapAlg, 17);
  Bytes want = ToBytes("kek/RSAES_OAEP_SHA_1/");
  Append(want, dek);
  EXPECT_EQ(w->Ct, want);
}

// A store stays empty through failed attempts and can be retried. The first success fixes the key
// id, key and wrapped key, and later arguments no longer matter.
TEST(DEKStoreTest, FirstSuccessFixesKeyIdAndWrappedKey) {
  DEKStore store;
  EXPECT_FALSE(store.IsInitialized());
  EXPECT_EQ(store.getOrInit(Background(), nullptr, 1, {}).error().message, "missing key wrapper");

  fx::FakeWrapper failing;
  failing.wrapError = "wrap failed";
  EXPECT_EQ(store.getOrInit(Background(), &failing, 1, {}).error().message, "wrap failed");
  EXPECT_FALSE(store.IsInitialized());

  fx::FakeWrapper shortKey(Bytes(31));
  EXPECT_EQ(store.getOrInit(Background(), &shortKey, 1, {}).error().message, "invalid dek length");
  // A zero count shows that the length of the generated key is checked before any wrapping is
  // attempted.
  EXPECT_EQ(shortKey.wrapped, 0);

  fx::FakeWrapper w;
  // Key id 0 counts as missing.
  EXPECT_EQ(store.getOrInit(Background(), &w, 0, {}).error().message, "missing key id");
  EXPECT_EQ(w.wrapped, 1) << "the wrapper runs before the key id is checked";
  EXPECT_FALSE(store.IsInitialized());

  rsaOAEPKeyWrapper rsa(fx::PublicOf(fx::RsaKey()), &crypto::Sha256Md, 16);
  auto first = store.getOrInit(Background(), &rsa, 11, {{"k", "v"}});
  ASSERT_TRUE(first);
  EXPECT_TRUE(store.IsInitialized());
  auto second = store.getOrInit(Background(), &w, 22, {});
  // A null wrapper and id 0 would each fail on an empty store. They pass here, so the initialized
  // state must be tested before the arguments.
  auto third = store.getOrInit(Background(), nullptr, 0, {});
  ASSERT_TRUE(second && third);
  for (const auto* m : {&*second, &*third}) {
    EXPECT_EQ(m->KeyID, 11u);
    EXPECT_EQ(qarn::testing::Revealed(m->DEK), qarn::testing::Revealed(first->DEK));
    EXPECT_EQ(m->WrappedDEK, first->WrappedDEK);
  }
  EXPECT_EQ(w.wrapped, 1) << "an initialized store ignores the wrapper";
  // The store keeps the serialized form, so it has to be parsed before its ciphertext can be
  // decrypted.
  auto parsed = parseWrappedDEKBytes(first->WrappedDEK);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(qarn::testing::Revealed(*crypto::RsaOaepDecrypt(fx::RsaKey(), crypto::Sha256Md(), parsed->Ct)), qarn::testing::Revealed(first->DEK));
}

TEST(DEKStoreTest, ConcurrentFirstCallersShareOneKey) {
  DEKStore store;
  fx::FakeWrapper w;
  constexpr int kThreads = 8;
  std::vector<Bytes> deks(kThreads);
  // Works as a starting gate: each thread counts itself in and spins until all eight have arrived,
  // so that their first calls overlap.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      auto m = store.getOrInit(Background(), &w, 5, {});
      ASSERT_TRUE(m);
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
      deks[t] = qarn::testing::Revealed(m->DEK);
    });
  }
  for (auto& th : threads) th.join();
  // Reading the fake's counters is free of races only after the joins above.
  EXPECT_EQ(w.generated, 1);
  EXPECT_EQ(w.wrapped, 1);
  for (const auto& d : deks) EXPECT_EQ(d, deks[0]);
}

}  // namespace
}  // namespace qarn::encrypt
