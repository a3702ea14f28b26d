// Encryptor: options, validation order, pre-signing, key resolution and the
// digest of what was written.
#include <gtest/gtest.h>

#include "worker/crypto/sha256.h"
#include "worker/encrypt/artifact_reader.h"
#include "worker/encrypt/encryptor.h"
#include "worker/encrypt/keyhub.h"
#include "worker/encrypt/test_fixtures.h"

namespace qarn::encrypt {
namespace {

namespace fx = testing;

// Follows an Encryptor from its option list to the finished artifact, largely with fake wrappers,
// signers, readers and writers that count calls or fail on request. Make reports faults in the
// options themselves; Encrypt and EncryptFrom report what is missing or contradictory in the
// resulting configuration. Later tests trace the data through pre-signing, drawing and wrapping
// the data key, the keystore sink and sealing. With an RSA wrapper a fresh key makes two artifacts
// of the same data differ, so tests that compare bytes between calls share a DEKStore. Opening an
// artifact needs the same salt that sealed it.
const Bytes kSalt = ToBytes("encryptor-salt");

class NoPad : public PadPolicy {
 public:
  // The size comes back unchanged, so this policy adds no padding; the validation test shows that
  // merely setting it is refused.
  Result<int64_t> PadSize(int64_t s) const override { return s; }
};

// RecordingKeystore remembers every save; it can be told to fail.
class RecordingKeystore : public wrappedDEKKeystore {
 public:
  // Fails so that sealing which tried to read a key back would show up as an error.
  Result<Bytes> Load(uint32_t) const override { return Fail("not used"); }
  Status Save(uint32_t id, ByteView w) const override {
    // A failing save is not recorded, so the list holds successful saves alone.
    if (!error.empty()) return Fail(error);
    saves.push_back({id, Bytes(w.begin(), w.end())});
    return {};
  }
  std::string error;
  // Mutable because Save is const in the interface.
  mutable std::vector<std::pair<uint32_t, Bytes>> saves;
};

// CountingReader serves data and counts calls, to prove validation happens
// before any read.
class CountingReader : public ViewReader {
 public:
  using ViewReader::ViewReader;
  Result<size_t> Read(std::span<uint8_t> out) override {
    // Counted before the base class runs, so a read that returns no data is counted too.
    ++reads;
    return ViewReader::Read(out);
  }
  int reads = 0;
};

// Passes construction errors on unchanged, which lets tests tell them apart from errors raised by
// Encrypt.
Result<Encryptor> Make(std::vector<EncryptorOption> opts) { return NewEncryptor(opts); }

// Each fault is checked in a fixed order. Case k carries faults k..end at
// once, so each row shows that its message wins over every later one.
TEST(EncryptorValidationTest, ReportsTheFirstFaultInOrder) {
  auto signer = std::make_shared<fx::FakeSigner>();
  struct Fault {
    std::string want;
    std::vector<EncryptorOption> opts;  // what introduces the fault (empty: handled by the call)
  };
  // Without faults the config would be: salt, chunk 1000, wrapper, key id 5.
  const std::vector<Fault> faults = {
      {"plain reader is nil", {}},
      {"encOut writer is nil", {}},
      {"missing salt", {}},
      {"invalid chunk size", {}},
      {"pad policy is not supported", {WithPadPolicy(std::make_shared<NoPad>())}},
      {"signing is disabled", {WithSignPolicy(SignPolicyDisabled), WithPreSignOptions({sign::SignOption()})}},
      {"missing key id", {}},
      {"missing key wrapper", {}},
  };
  // Each round drops the fault at the front. At k = 0 all the faults from the nil reader on are
  // candidates; at k = 3 reader, writer and salt are fine and the chunk size is the first thing
  // wrong.
  for (size_t k = 0; k < faults.size(); ++k) {
    // Tells whether a fault is still present in this round, that is, whether it sits at position k
    // or later.
    auto has = [&](const std::string& m) {
      for (size_t j = k; j < faults.size(); ++j)
        if (faults[j].want == m) return true;
      return false;
    };
    std::vector<EncryptorOption> opts;
    if (!has("missing salt")) opts.push_back(WithSaltBytes(kSalt));
    opts.push_back(WithChunkSize(has("invalid chunk size") ? 0 : 1000));
    // Adds the options that cause a fault by being present, here the pad policy and the signing
    // conflict. The other faults come from leaving something out or from a bad value.
    for (size_t j = k; j < faults.size(); ++j) opts.insert(opts.end(), faults[j].opts.begin(), faults[j].opts.end());
    // The last two faults exclude each other: a missing key id needs a wrapper.
    if (faults[k].want == "missing key id" || !has("missing key wrapper")) {
      // At k = 6 the wrapper is supplied even though its own fault comes later, so this round
      // reports the key id. At k = 7 the id is set and the wrapper is absent.
      opts.push_back(WithKeyWrapper(std::make_shared<fx::FakeWrapper>()));
    }
    if (!has("missing key id")) opts.push_back(WithWrapKeyID(5));

    auto enc = Make(opts);
    // None of these faults stops construction; they surface when Encrypt is called.
    ASSERT_TRUE(enc) << k;
    CountingReader in(AsBytes("data"));
    fx::LimitedWriter out;
    auto r = enc->Encrypt(Background(), has("plain reader is nil") ? nullptr : &in,
                          has("encOut writer is nil") ? nullptr : &out);
    ASSERT_FALSE(r) << faults[k].want;
    EXPECT_EQ(r.error().message, faults[k].want);
    // Reading first would use up the caller's input for a call that could not succeed.
    EXPECT_EQ(in.reads, 0) << faults[k].want << ": read before validating";
    EXPECT_EQ(out.calls, 0);
  }
}

TEST(EncryptorValidationTest, ChunkSizeAndSigningRules) {
  auto wrapper = std::make_shared<fx::FakeWrapper>();
  auto signer = std::make_shared<fx::FakeSigner>();
  // A complete configuration except for the chunk size, so each case shows the effect of the
  // options it adds.
  auto base = [&](std::vector<EncryptorOption> more) {
    std::vector<EncryptorOption> o = {WithSaltBytes(kSalt), WithKeyWrapper(wrapper), WithWrapKeyID(5)};
    o.insert(o.end(), more.begin(), more.end());
    return o;
  };
  struct Case {
    const char* name;
    std::vector<EncryptorOption> opts;
    std::string want;  // empty: succeeds
  };
  // The chunk size is given as 64 bits but sealed as 32, hence the limit at 2^32 - 1. A disabled
  // policy conflicts with a configured signer but is fine alone, while a required policy needs
  // one.
  const Case cases[] = {
      {"chunk -1", base({WithChunkSize(-1)}), "invalid chunk size"},
      {"chunk 2^32", base({WithChunkSize(0x100000000)}), "chunk size too large"},
      {"chunk 2^32-1", base({WithChunkSize(0xFFFFFFFF)}), ""},
      {"disabled with signer", base({WithChunkSize(16), WithSignPolicy(SignPolicyDisabled), WithSigner(signer)}),
       "signing is disabled"},
      {"disabled alone", base({WithChunkSize(16), WithSignPolicy(SignPolicyDisabled)}), ""},
      {"required without signer", base({WithChunkSize(16), WithSignPolicy(SignPolicyRequired)}), "missing signer"},
      {"required with signer", base({WithChunkSize(16), WithSignPolicy(SignPolicyRequired), WithSigner(signer)}),
       ""},
      {"unknown policy acts as default", base({WithChunkSize(16), WithSignPolicy(9)}), ""},
  };
  for (const auto& c : cases) {
    auto enc = Make(c.opts);
    ASSERT_TRUE(enc) << c.name;
    // With a chunk size of 16, these 19 bytes make a full record and a short one when nothing is
    // signed.
    ViewReader in(AsBytes("0123456789abcdefXYZ"));
    BytesWriter out;
    auto r = enc->Encrypt(Background(), &in, &out);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.want) << c.name;
    }
  }
}

TEST(EncryptorOptionsTest, ConstructionRules) {
  const Bytes der = fx::PkixDer(fx::RsaKey());
  auto other = std::make_shared<fx::FakeWrapper>();
  struct Case {
    const char* name;
    std::vector<EncryptorOption> opts;
    std::string want;
  };
  auto rsa = [&](uint32_t id, Bytes d, std::string algo) { return WithRSAOAEPWrapPublicKeyDER(id, d, algo); };
  // The wanted errors come from construction. Options apply in order and the first failure is the
  // one reported, so an empty salt hides the bad RSA option after it. Within the RSA option the
  // key id is checked before the key bytes. A missing salt or a zero chunk size still builds.
  const Case cases[] = {
      {"no options", {}, ""},
      {"empty salt", {WithSaltBytes({})}, "salt is empty"},
      {"null option skipped", {EncryptorOption(), WithChunkSize(0)}, ""},
      {"first failure wins", {WithSaltBytes({}), rsa(0, {}, "")}, "salt is empty"},
      {"kekid before empty key", {rsa(0, {}, "")}, "kekid is required"},
      {"empty key", {rsa(1, {}, "")}, "public key is empty"},
      {"wrapper already set", {WithKeyWrapper(other), rsa(1, der, "")}, "key wrapper already set"},
      {"applied twice", {rsa(1, der, ""), rsa(2, der, "")}, "key wrapper already set"},
      {"algo is case-sensitive", {rsa(1, der, "rsaes_oaep_sha_256")}, "unsupported keyhub encrypt algo"},
      {"ec key", {rsa(1, fx::EcPkixDer(), "")}, "public key is not rsa"},
      {"garbage key", {rsa(1, ToBytes("nope"), "")}, "invalid pkix public key"},
      {"pkcs1 key", {rsa(1, fx::Pkcs1Der(fx::RsaKey()), "")}, ""},
      {"remote wrap without key id", {WithKEYHUBAsymmetricWrapKey("alias", "")}, "missing key id"},
      {"remote wrap", {WithWrapKeyID(3), WithKEYHUBAsymmetricWrapKey("alias", "")}, kKeyhubDisabledMessage},
      {"remote wrap ignored with a wrapper", {WithKeyWrapper(other), WithKEYHUBAsymmetricWrapKey("alias", "")}, ""},
  };
  for (const auto& c : cases) {
    auto enc = Make(c.opts);
    if (c.want.empty()) {
      EXPECT_TRUE(enc) << c.name << ": " << enc.error().message;
    } else {
      ASSERT_FALSE(enc) << c.name;
      EXPECT_EQ(enc.error().message, c.want) << c.name;
    }
  }
}

TEST(EncryptorOptionsTest, RsaWrapperChoosesCodeAndLaterWrapperReplacesIt) {
  const Bytes der = fx::PkixDer(fx::RsaKey());
  // An empty algorithm name selects SHA-256, code 16; SHA-1 gets 17.
  for (auto [algo, code] : {std::pair{"", 16}, std::pair{"RSAES_OAEP_SHA_256", 16}, std::pair{"RSAES_OAEP_SHA_1", 17}}) {
    auto enc = Make({WithSaltBytes(kSalt), WithChunkSize(64), WithRSAOAEPWrapPublicKeyDER(12, der, algo)});
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->config().wrapKEKID, 12u);
    auto sealed = enc->Encrypt(Background(), ToBytes("payload"));
    ASSERT_TRUE(sealed);
    // Offset 13 is the first byte of the wrapped key, after magic (4), format (1), key id (4) and
    // wrapped length (4).
    EXPECT_EQ(sealed->artifact[13], code) << algo;
    auto opened = OpenArtifact(fx::RsaKey(), kSalt, sealed->artifact);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(AsChars(*opened), "payload");
  }

  auto fake = std::make_shared<fx::FakeWrapper>();
  // Order matters: a wrapper set after the RSA option replaces it, whereas the RSA option after a
  // wrapper is refused as already set.
  auto enc = Make({WithRSAOAEPWrapPublicKeyDER(12, der, ""), WithKeyWrapper(fake), WithSaltBytes(kSalt),
                   WithChunkSize(64)});
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->config().keyWrapper.get(), fake.get());
  // Replacing the wrapper leaves the key id from the RSA option in place.
  EXPECT_EQ(enc->config().wrapKEKID, 12u);
  ASSERT_TRUE(enc->Encrypt(Background(), ToBytes("x")));
  EXPECT_EQ(fake->wrapped, 1);
}

TEST(EncryptorTest, ReaderErrorWritesNothingAndShortWriteFails) {
  auto enc = Make({WithSaltBytes(kSalt), WithChunkSize(64), WithWrapKeyID(1),
                   WithKeyWrapper(std::make_shared<fx::FakeWrapper>())});
  ASSERT_TRUE(enc);
  fx::FailingReader bad;
  fx::LimitedWriter out;
  auto r = enc->Encrypt(Background(), &bad, &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read failed");
  // The input is read before the header is written, so a read error leaves the output untouched.
  EXPECT_EQ(out.calls, 0);

  ViewReader in(AsBytes("hello"));
  fx::LimitedWriter shortWriter;
  // The header's plain part is at least 17 bytes, so the very first write is cut at 10.
  shortWriter.perCallLimit = 10;
  r = enc->Encrypt(Background(), &in, &shortWriter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "short write");
  EXPECT_EQ(shortWriter.calls, 1) << "nothing is written after a short write";
}

// TrickleReader hands out at most 7 bytes per read.
class TrickleReader : public ViewReader {
 public:
  using ViewReader::ViewReader;
  // Forces the sealer to gather a chunk over several reads: 64 bytes take at least 10 reads of 7.
  // Treating a partial read as the end of input would cut records short.
  Result<size_t> Read(std::span<uint8_t> out) override { return ViewReader::Read(out.first(std::min<size_t>(out.size(), 7))); }
};

TEST(EncryptorTest, StreamedFromAReaderGivesTheInMemoryArtifact) {
  // The store keeps one data key and its wrapped form for both calls. Without it each call would
  // draw a new key and the artifacts could not be equal.
  auto store = std::make_shared<DEKStore>();
  auto enc = Make({WithSaltBytes(kSalt), WithChunkSize(64), WithRSAOAEPWrapPublicKeyDER(8, fx::PkixDer(fx::RsaKey()), ""),
                   WithDEKStore(store)});
  ASSERT_TRUE(enc);
  // The sizes sit around the 64-byte chunk boundary: 65 gives a second record of 1 byte, 192 gives
  // three full ones, and 200 adds a fourth of 8.
  for (size_t size : {0, 1, 63, 64, 65, 192, 200}) {
    const Bytes plain = fx::Pattern(size);
    auto want = enc->Encrypt(Background(), plain);
    ASSERT_TRUE(want);
    TrickleReader in(plain);
    BytesWriter out;
    // The size is passed in up front because the sealed header, which comes before the records,
    // contains the plaintext length.
    auto st = enc->EncryptFrom(Background(), in, plain.size(), out);
    ASSERT_TRUE(st) << size << ": " << st.error().message;
    EXPECT_EQ(out.bytes(), want->artifact) << size;
  }

  // A file that grows or shrinks while it is read does not pass as sealed.
  const Bytes plain = fx::Pattern(150);
  // The reader holds 150 bytes. Claiming 149 leaves one unread, which must be noticed as well as
  // the early end at 151 and 1000.
  for (uint64_t claimed : {149u, 151u, 1000u}) {
    ViewReader in(plain);
    BytesWriter out;
    auto st = enc->EncryptFrom(Background(), in, claimed, out);
    ASSERT_FALSE(st) << claimed;
    EXPECT_EQ(st.error().message, "plaintext changed size while reading") << claimed;
  }
  fx::FailingReader bad;
  BytesWriter out;
  auto st = enc->EncryptFrom(Background(), bad, 10, out);
  ASSERT_FALSE(st);
  // The reader's own error is passed on and not reported as a change of size.
  EXPECT_EQ(st.error().message, "read failed");
}

TEST(EncryptorTest, EmptyPlaintextIsACompleteArtifact) {
  auto enc = Make({WithSaltBytes(kSalt), WithChunkSize(64), WithRSAOAEPWrapPublicKeyDER(4, fx::PkixDer(fx::RsaKey()), "")});
  ASSERT_TRUE(enc);
  ViewReader in(ByteView{});
  BytesWriter out;
  auto digest = enc->Encrypt(Background(), &in, &out);
  ASSERT_TRUE(digest);
  // Just the headers and the wrapped key, 302 bytes, with no record for the empty input.
  EXPECT_EQ(out.bytes().size(), 41u + 261u);
  EXPECT_EQ(*digest, crypto::Sha256(out.bytes()));
  auto opened = OpenArtifact(fx::RsaKey(), kSalt, out.bytes());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(EncryptorTest, FreshKeyPerCallUnlessAStoreIsShared) {
  const Bytes der = fx::PkixDer(fx::RsaKey());
  const Bytes plain = fx::Pattern(5000);
  auto run = [&](const Encryptor& e) {
    ViewReader in(plain);
    BytesWriter out;
    auto d = e.Encrypt(Background(), &in, &out);
    EXPECT_TRUE(d);
    // Returns the digest together with the artifact, so both can be compared between runs.
    return std::pair{*d, out.Take()};
  };
  auto plainEnc = Make({WithSaltBytes(kSalt), WithChunkSize(1024), WithRSAOAEPWrapPublicKeyDER(8, der, "")});
  ASSERT_TRUE(plainEnc);
  auto [d1, a1] = run(*plainEnc);
  auto [d2, a2] = run(*plainEnc);
  EXPECT_NE(d1, d2);
  // Bytes 13 to 273 are the 261-byte wrapped key; chunk 1 starts at 302, after the 4-byte body
  // length and the 24-byte sealed header.
  EXPECT_NE(Bytes(a1.begin() + 13, a1.begin() + 274), Bytes(a2.begin() + 13, a2.begin() + 274)) << "wrapped keys";
  EXPECT_NE(Bytes(a1.begin() + 302, a1.begin() + 400), Bytes(a2.begin() + 302, a2.begin() + 400)) << "chunk 1";

  auto store = std::make_shared<DEKStore>();
  auto e1 = Make({WithSaltBytes(kSalt), WithChunkSize(1024), WithRSAOAEPWrapPublicKeyDER(8, der, ""), WithDEKStore(store)});
  auto e2 = Make({WithSaltBytes(kSalt), WithChunkSize(1024), WithRSAOAEPWrapPublicKeyDER(8, der, ""), WithDEKStore(store)});
  ASSERT_TRUE(e1 && e2);
  auto [s1, b1] = run(*e1);
  auto [s2, b2] = run(*e2);
  // RSA-OAEP is randomized, so equal artifacts mean the second encryptor reused the stored wrapped
  // bytes and did not wrap the key again.
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(b1, b2);
  auto sealed = e1->Encrypt(Background(), plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->digest, s1) << "in-memory and streaming forms agree";

  // Once the store is initialized, an encryptor needs neither wrapper nor key id.
  auto bare = Make({WithSaltBytes(kSalt), WithChunkSize(1024), WithDEKStore(store)});
  ASSERT_TRUE(bare);
  // The key id is part of the header, so an equal digest shows that it comes from the store too.
  EXPECT_EQ(run(*bare).first, s1);
}

TEST(EncryptorTest, PreSignsAccordingToPolicy) {
  auto signer = std::make_shared<fx::FakeSigner>();
  auto wrapper = std::make_shared<fx::FakeWrapper>();
  const Bytes plain = ToBytes("bundle");
  // Seals with the given signing options, then opens with the fixed key of 32 bytes 0x42 to see
  // what was actually sealed. Errors from construction or sealing are handed back.
  auto open = [&](std::vector<EncryptorOption> more) -> Result<Bytes> {
    std::vector<EncryptorOption> o = {WithSaltBytes(kSalt), WithChunkSize(4), WithWrapKeyID(2), WithKeyWrapper(wrapper)};
    o.insert(o.end(), more.begin(), more.end());
    auto enc = Make(o);
    if (!enc) return Fail(enc.error());
    auto sealed = enc->Encrypt(Background(), plain);
    if (!sealed) return Fail(sealed.error());
    return OpenArtifact(Bytes(32, 0x42), kSalt, sealed->artifact);
  };
  const std::string signedText = "bundle|signed";

  auto required = open({WithSignPolicy(SignPolicyRequired), WithSigner(signer)});
  ASSERT_TRUE(required);
  EXPECT_EQ(AsChars(ByteView(*required).first(13)), signedText);
  // The signed text is 13 characters and the fake signer adds one byte with the number of options
  // it received, so the sealed length is 14, not the 6 of the input.
  EXPECT_EQ(required->size(), 14u) << "the signed length is what gets sealed";
  EXPECT_EQ(required->back(), 0);

  auto withOpts = open({WithSigner(signer), WithPreSignOptions({sign::SignOption(), sign::SignOption()})});
  ASSERT_TRUE(withOpts);
  EXPECT_EQ(withOpts->back(), 2) << "pre-sign options reach the signer";

  auto unsignedOut = open({WithSignPolicy(SignPolicyDisabled)});
  ASSERT_TRUE(unsignedOut);
  // With signing disabled the input is sealed as it is.
  EXPECT_EQ(*unsignedOut, plain);

  signer->error = "sign failed";
  EXPECT_EQ(open({WithSigner(signer)}).error().message, "sign failed");
  // The three successful calls above drew one key each; the failing one adds none because signing
  // comes before key generation.
  EXPECT_EQ(wrapper->generated, 3) << "no key is drawn when signing fails";
  EXPECT_EQ(preSignBundleBytes(Background(), nullptr, plain, {}).error().message, "missing signer");
}

TEST(EncryptorTest, KeyResolutionFailuresAndKeystoreSink) {
  auto sink = std::make_shared<RecordingKeystore>();
  // Hands out a data key of 31 bytes, one short of the required length.
  auto shortKey = std::make_shared<fx::FakeWrapper>(Bytes(31, 1));
  auto failing = std::make_shared<fx::FakeWrapper>();
  failing->wrapError = "wrap failed";
  auto good = std::make_shared<fx::FakeWrapper>();
  auto enc = [&](KeyWrapperPtr w, std::vector<EncryptorOption> more = {}) {
    std::vector<EncryptorOption> o = {WithSaltBytes(kSalt), WithChunkSize(4), WithWrapKeyID(2), WithKeyWrapper(w),
                                      WithWrappedDEKKeystore(sink)};
    o.insert(o.end(), more.begin(), more.end());
    // Dereferenced without a check, so the options passed here must be ones that construct.
    return *Make(o);
  };
  EXPECT_EQ(enc(shortKey).Encrypt(Background(), ToBytes("x")).error().message, "invalid dek length");
  EXPECT_EQ(enc(failing).Encrypt(Background(), ToBytes("x")).error().message, "wrap failed");
  // Neither a bad key length nor a failed wrap leaves anything in the sink.
  EXPECT_TRUE(sink->saves.empty());

  // Extra fields reach the wrapper; every produced key reaches the sink.
  const EncryptCallOption extra[] = {WithExtraFields({{"app", "demo"}})};
  ASSERT_TRUE(enc(good).Encrypt(Background(), ToBytes("x"), extra));
  EXPECT_EQ(good->lastExtra, (std::map<std::string, std::string>{{"app", "demo"}}));
  ASSERT_EQ(sink->saves.size(), 1u);
  // The save carries the configured wrap key id along with the wrapped key.
  EXPECT_EQ(sink->saves[0].first, 2u);

  // With a store, the sink gets a save on every call, not only the first.
  auto store = std::make_shared<DEKStore>();
  auto stored = enc(good, {WithDEKStore(store)});
  ASSERT_TRUE(stored.Encrypt(Background(), ToBytes("x")));
  ASSERT_TRUE(stored.Encrypt(Background(), ToBytes("y")));
  // One save from the call without a store plus one for each of these two.
  ASSERT_EQ(sink->saves.size(), 3u);
  // Both saves hold the same id and wrapped bytes, since the store reuses its key.
  EXPECT_EQ(sink->saves[1], sink->saves[2]);

  sink->error = "sink failed";
  // The store already has its key by now, yet a failing sink still fails the call.
  EXPECT_EQ(stored.Encrypt(Background(), ToBytes("x")).error().message, "sink failed");

  // An empty store does not stand in for a wrapper.
  auto emptyStore = Make({WithSaltBytes(kSalt), WithChunkSize(4), WithDEKStore(std::make_shared<DEKStore>())});
  // Only an initialized store can replace the wrapper; this one holds no key yet and has nothing
  // to create one with.
  EXPECT_EQ(emptyStore->Encrypt(Background(), ToBytes("x")).error().message, "missing key wrapper");

  // A store reached with key id 0 calls the wrapper, then refuses.
  auto fresh = std::make_shared<fx::FakeWrapper>();
  auto noID = Make({WithSaltBytes(kSalt), WithChunkSize(4), WithKeyWrapper(fresh),
                    WithDEKStore(std::make_shared<DEKStore>())});
  ASSERT_TRUE(noID);
  EXPECT_EQ(noID->Encrypt(Background(), ToBytes("x")).error().message, "missing key id");
  // The count shows that the id is checked after wrapping on this path, unlike the configuration
  // without a store, where a missing id is reported first.
  EXPECT_EQ(fresh->wrapped, 1);
}

TEST(EncryptorTest, WriteWrappedDEKKeystoreFileNeedsNoSaltOrChunkSize) {
  auto enc = Make({WithRSAOAEPWrapPublicKeyDER(21, fx::PkixDer(fx::RsaKey()), "")});
  ASSERT_TRUE(enc);
  // The complaint is about the path, not about the salt or chunk size, which this encryptor lacks.
  // Writing a keystore file involves no sealing, so Encrypt's checks for them do not apply.
  EXPECT_EQ(enc->WriteWrappedDEKKeystoreFile(Background(), "").error().message, "keystore path is empty");
}

}  // namespace
}  // namespace qarn::encrypt
