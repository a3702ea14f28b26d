/*
 * Runs the RSA signer over small payloads, parses the block at the end of the output and verifies
 * its signature against a message the test assembles itself. SignData serves as the yardstick: the
 * in-place, in-buffer and prehashed routes are compared with its bytes for the same data and
 * options. Those comparisons work because PKCS#1 v1.5 signatures are deterministic, so equal input
 * and key give equal output. SignBundle and the bare Sign are covered separately, since they
 * differ in what they accept and what they hash.
 */
#include "worker/sign/rsa_signer.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "worker/sign/bundle.h"
#include "worker/sign/signblock.h"
#include "worker/sign/signer_factory.h"
#include "sign_test_support.h"
#include "support/testutil.h"

namespace qarn::sign {
namespace {

using qarn::testing::FromHex;
using qarn::testing::Hex;
using testing::Concat;

// Seven bytes long, so the certificate part stored and signed for it is these bytes followed by 07
// 00 00 00.
const Bytes kCert = FromHex("01 02 03 fc d0 1a 8b");

// Builds a signer with key ID 7, which the block tests look for. The defaults give no extra
// config, no certificate and the main RSA key.
SignerPtr makeSigner(ExtraMap extra = {}, Bytes cert = {}, const crypto::RsaPrivateKey& key = testing::RsaKey()) {
  std::vector<SignerOption> opts{WithSignerAlgorithm(SignAlgorithmRSAPKCS1v15SHA256), WithSignerPrivateKey(key),
                                 WithSigningKeyID(7), WithSignerExtraConfig(ExtraConfig{std::move(extra)})};
  // Without a certificate the option is left out altogether, so the resulting block has no
  // certificate field rather than an empty one.
  if (!cert.empty()) opts.push_back(WithSignerCertificateBlock(cert));
  auto s = NewSigner(opts);
  EXPECT_TRUE(s) << s.error().message;
  return *s;
}

// trailingBlock parses the block at the end of signed output.
SignBlock trailingBlock(ByteView out) {
  // The block's total length sits eight bytes before the end of the output and counts the whole
  // block, those eight bytes included. The last `total` bytes are therefore exactly what FromBytes
  // has to parse.
  SignBlock blk;
  EXPECT_GE(out.size(), 8u);
  uint32_t total = LoadU32Le(out.data() + out.size() - 8);
  EXPECT_LE(total, out.size());
  auto st = blk.FromBytes(out.last(total));
  EXPECT_TRUE(st) << st.error().message;
  return blk;
}

// certPart is the certificate part as the block stores it.
Bytes certPart(ByteView cert) {
  // No certificate contributes nothing at all, not even a zero length; appending four zero bytes
  // here would change the signed message.
  if (cert.empty()) return {};
  Bytes out(cert.begin(), cert.end());
  AppendU32Le(out, static_cast<uint32_t>(cert.size()));
  return out;
}

// Returns eight header bytes plus `payload` counting bytes. The prefix is filled in last, once the
// size is known: quickBundle(20) is 28 bytes long and starts with 1c 00 00 00. Because that prefix
// equals the size, SignData keeps it instead of adding another.
Bytes quickBundle(size_t payload) {
  Bytes b = FromHex("00000000 0000006d");
  for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(i));
  StoreU32Le(b.data(), static_cast<uint32_t>(b.size()));
  return b;
}

TEST(RsaSignerSignData, PrefixesPlainDataAndSignsPayloadCertAndExtra) {
  struct Case {
    const char* name;
    ExtraMap extra;
    Bytes cert;
  } cases[] = {
      {"bare", {}, {}},
      {"certificate", {}, kCert},
      {"extra", {{"b", "2"}, {"a", "<1>"}}, {}},
      {"both", {{"app", "x"}}, kCert},
  };
  const Bytes data = FromHex("ab cd ef");
  for (const Case& c : cases) {
    SignerPtr s = makeSigner(c.extra, c.cert);
    auto out = s->SignData(Background(), data);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    SignBlock blk = trailingBlock(*out);
    const size_t b = blk.TotalLength;
    // The three data bytes do not begin with their own length, so the signer puts four prefix
    // bytes in front: 4 + 3 + b. The prefix then holds that complete size, block included.
    ASSERT_EQ(out->size(), 7 + b) << c.name;
    EXPECT_EQ(LoadU32Le(out->data()), 7 + b) << c.name;
    EXPECT_EQ(Hex(ByteView(*out).subspan(4, 3)), "abcdef") << c.name;
    EXPECT_EQ(blk.SignID, 7u) << c.name;
    EXPECT_EQ(blk.hasCertField, !c.cert.empty()) << c.name;
    EXPECT_EQ(blk.Cert, c.cert) << c.name;
    std::string json = c.extra.empty() ? "" : EncodeExtraConfig(c.extra);
    EXPECT_EQ(AsChars(blk.ExtraConfig), json) << c.name;
    // The signed message is the data without its prefix, then the certificate part, then the JSON.
    // The prefix has to stay out, as its value changes when the block is appended.
    Bytes message = Concat({data, certPart(c.cert), AsBytes(json)});
    EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(), message, blk.Signature)) << c.name;

    // Asking for the block alone signs again, and the result must equal the last b bytes of the
    // full output.
    auto only_block = s->SignData(Background(), data, std::vector{WithSignOutput(SignOutputSignBlock)});
    ASSERT_TRUE(only_block) << c.name;
    EXPECT_EQ(*only_block, Bytes(out->end() - static_cast<std::ptrdiff_t>(b), out->end())) << c.name;
  }
}

TEST(RsaSignerSignData, KeepsAnExistingLengthPrefix) {
  // The prefix says 8 and the data is 8 bytes long, so it is taken as the data's own length. The
  // output grows by the block alone, and the signature covers just the four bytes after the
  // prefix.
  const Bytes data = FromHex("08000000 11 22 33 44");
  auto out = makeSigner()->SignData(Background(), data);
  ASSERT_TRUE(out);
  SignBlock blk = trailingBlock(*out);
  ASSERT_EQ(out->size(), data.size() + blk.TotalLength);
  EXPECT_EQ(LoadU32Le(out->data()), out->size());
  EXPECT_EQ(Hex(ByteView(*out).subspan(4, 4)), "11223344");
  EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(), FromHex("11 22 33 44"), blk.Signature));
}

TEST(RsaSignerSignData, AlreadySignedDataIsReturnedUntouched) {
  auto signed_data = makeSigner()->SignData(Background(), ToBytes("hello"));
  ASSERT_TRUE(signed_data);
  // A signer with another key would produce a different block if it signed.
  SignerPtr other = makeSigner({}, {}, testing::OtherRsaKey());
  auto again = other->SignData(Background(), *signed_data);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *signed_data);
  // In block-only mode, signed data yields the block it already carries, not a new one from this
  // signer's key.
  auto block = other->SignData(Background(), *signed_data, std::vector{WithSignOutput(SignOutputSignBlock)});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, trailingBlock(*signed_data).ToBytes());
}

TEST(RsaSignerSignData, OverwriteReplacesTheBlockDeterministically) {
  SignerPtr s = makeSigner({{"k", "v"}}, kCert);
  auto once = s->SignData(Background(), ToBytes("hello world"));
  ASSERT_TRUE(once);
  // Equal bytes show that the old block is removed before hashing. If it were hashed as payload,
  // the signature would change and the output would grow with every pass.
  auto twice = s->SignData(Background(), *once, std::vector{WithOverwriteSignature()});
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *once);

  auto other = makeSigner({{"k", "v"}}, kCert, testing::OtherRsaKey())
                   ->SignData(Background(), *once, std::vector{WithOverwriteSignature()});
  ASSERT_TRUE(other);
  // The certificate and extra config are the same, and the two keys give signatures of equal
  // length, so replacing the block keeps the size.
  ASSERT_EQ(other->size(), once->size());
  SignBlock blk = trailingBlock(*other);
  Bytes message = Concat({ToBytes("hello world"), certPart(kCert), AsBytes(R"({"k":"v"})")});
  EXPECT_TRUE(testing::VerifiesOver(testing::OtherRsaKey().pkey.get(), message, blk.Signature));
}

TEST(RsaSignerSignData, BrokenTrailingBlockIsTreatedAsPayload) {
  // Ends in the magic, but the block in front of it does not parse.
  const Bytes data = Concat({ToBytes("payload!"), FromHex("10000000 99004b3a")});
  // Overwriting makes no difference here: with no block that parses there is nothing to replace,
  // so the 16 bytes are signed whole behind a new prefix.
  for (bool overwrite : {false, true}) {
    std::vector<SignOption> opts;
    if (overwrite) opts.push_back(WithOverwriteSignature());
    auto out = makeSigner()->SignData(Background(), data, opts);
    ASSERT_TRUE(out);
    SignBlock blk = trailingBlock(*out);
    ASSERT_EQ(out->size(), 4 + data.size() + blk.TotalLength);
    EXPECT_EQ(Bytes(out->begin() + 4, out->begin() + 4 + static_cast<std::ptrdiff_t>(data.size())), data);
    EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(), data, blk.Signature));
  }
}

TEST(RsaSignerSignData, InPlaceGivesTheSameBytesInTheDataBuffer) {
  const SignerPtr s = makeSigner({{"k", "v"}}, kCert);
  auto signedOnce = s->SignData(Background(), ToBytes("signed before"));
  ASSERT_TRUE(signedOnce);
  const std::vector<SignOption> overwrite{WithOverwriteSignature()};
  const std::vector<SignOption> blockOnly{WithSignOutput(SignOutputSignBlock)};
  struct Case {
    const char* name;
    Bytes data;
    std::vector<SignOption> options;
    bool sameBuffer;  // the output is the data's own buffer, grown in place
  } cases[] = {
      {"plain data gets a prefix", ToBytes("hello world"), {}, true},
      {"a length prefix is kept", quickBundle(20), {}, true},
      {"signed data is kept", *signedOnce, {}, true},
      {"an old block is replaced", *signedOnce, overwrite, true},
      {"the block alone", ToBytes("hello world"), blockOnly, false},
  };
  for (auto& c : cases) {
    auto want = s->SignData(Background(), c.data, c.options);
    ASSERT_TRUE(want) << c.name;
    Bytes data = c.data;
    // Reserving room for the prefix and the block keeps the vector from reallocating as it grows.
    // Without it the pointer comparison below could fail even if the signer worked in place.
    data.reserve(data.size() + 4096);
    const uint8_t* buffer = data.data();
    auto st = s->SignDataInPlace(Background(), data, c.options);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message;
    EXPECT_EQ(Hex(data), Hex(*want)) << c.name;
    if (c.sameBuffer) {
      EXPECT_EQ(data.data(), buffer) << c.name;
    }
  }
}

// SignDataInBuffer against SignData: the same bytes, as a view of the buffer
// when there is room around the data (no copy), as a copy when there is not.
TEST(RsaSignerSignData, InBufferGivesTheSameBytesAroundTheData) {
  const SignerPtr s = makeSigner({{"k", "v"}}, kCert);
  auto signedOnce = s->SignData(Background(), ToBytes("signed before"));
  ASSERT_TRUE(signedOnce);
  const std::vector<SignOption> overwrite{WithOverwriteSignature()};
  const std::vector<SignOption> blockOnly{WithSignOutput(SignOutputSignBlock)};
  enum Where { kView, kCopy };
  // A view needs four free bytes before the data if a prefix has to be added, and room for the
  // block after it. 4 bytes in front are enough and 3 are not. Data with its own prefix needs none
  // in front, and signed data that is kept needs none on either side. The block alone comes back
  // as a copy even with ample room.
  struct Case {
    const char* name;
    Bytes data;
    std::vector<SignOption> options;
    size_t before, after;  // room around the data
    Where where;
  } cases[] = {
      {"plain data gets a prefix before it", ToBytes("hello world"), {}, 9, 4096, kView},
      {"exactly the prefix's room before", ToBytes("hello world"), {}, 4, 4096, kView},
      {"no room for the prefix", ToBytes("hello world"), {}, 3, 4096, kCopy},
      {"no room for the block", ToBytes("hello world"), {}, 9, 16, kCopy},
      {"a length prefix is kept", quickBundle(20), {}, 0, 4096, kView},
      {"signed data is kept", *signedOnce, {}, 0, 0, kView},
      {"an old block is replaced", *signedOnce, overwrite, 0, 4096, kView},
      {"the block alone", ToBytes("hello world"), blockOnly, 9, 4096, kCopy},
      {"empty data", {}, {}, 9, 4096, kView},
  };
  for (auto& c : cases) {
    auto want = s->SignData(Background(), c.data, c.options);
    ASSERT_TRUE(want) << c.name;
    // Different filler bytes before and after the data make a view that starts too early or ends
    // too late show up in the comparison.
    Bytes buffer(c.before, 0xAA);
    buffer.insert(buffer.end(), c.data.begin(), c.data.end());
    buffer.resize(buffer.size() + c.after, 0xBB);
    auto got = s->SignDataInBuffer(Background(), buffer, c.before, c.data.size(), c.options);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(Hex(got->bytes()), Hex(*want)) << c.name;
    EXPECT_EQ(got->isOwned, c.where == kCopy) << c.name;
    if (!got->isOwned) {
      // A result that is not owned has to lie wholly inside the buffer, so it is valid only as
      // long as the buffer is.
      EXPECT_GE(got->view.data(), buffer.data()) << c.name;
      EXPECT_LE(got->view.data() + got->view.size(), buffer.data() + buffer.size()) << c.name;
    }
  }
}

// A payload hashed ahead is used only when its range is exactly the bytes
// the signer would hash, where they lie, and only for data signed afresh; in
// every other case the output is SignData's. A state over other bytes shows
// whether it was used.
TEST(RsaSignerSignData, PrehashedPayloadIsUsedOnlyWhenItCoversThePayload) {
  const SignerPtr s = makeSigner({{"k", "v"}}, kCert);
  auto signedOnce = s->SignData(Background(), ToBytes("signed before"));
  ASSERT_TRUE(signedOnce);
  const ExtraMap extra{{"k", "v"}};
  // The range offered relative to the one asked about. kOneLater moves the start by one and keeps
  // the end; kOneShorter keeps the start and drops the last byte. Both have the same size, so
  // comparing sizes and starts alike is needed to turn both down.
  enum Range { kExact, kOneLater, kOneShorter, kNone };
  enum Want { kSignData, kTheGivenState };
  struct Case {
    const char* name;
    Bytes data;
    bool overwrite;
    Range range;
    Want want;
  } cases[] = {
      {"plain data, exact range", ToBytes("hello world"), false, kExact, kTheGivenState},
      {"own length prefix, exact range", quickBundle(20), false, kExact, kTheGivenState},
      {"range starts a byte later", ToBytes("hello world"), false, kOneLater, kSignData},
      {"range a byte shorter", ToBytes("hello world"), false, kOneShorter, kSignData},
      {"no state", ToBytes("hello world"), false, kNone, kSignData},
      {"an old block replaced", *signedOnce, true, kExact, kSignData},
      {"an old block kept", *signedOnce, false, kExact, kSignData},
  };
  constexpr size_t kBefore = 9;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SignOption> options;
    if (c.overwrite) options.push_back(WithOverwriteSignature());
    // Computed before the prehash option is added, so this is the plain result to compare with.
    auto want = s->SignData(Background(), c.data, options);
    ASSERT_TRUE(want);
    Bytes buffer(kBefore, 0xAA);
    buffer.insert(buffer.end(), c.data.begin(), c.data.end());
    buffer.resize(buffer.size() + 4096, 0xBB);

    const Bytes other = ToBytes("other bytes");
    Bytes asked;
    int calls = 0;
    // The callback records what it was asked about and answers with a state over unrelated bytes.
    // If the signer uses that state, the signature verifies over "other bytes"; if it declines,
    // the output equals SignData's.
    options.push_back(WithPrehashedPayload([&](ByteView payload) -> std::optional<PrehashedPayload> {
      ++calls;
      asked.assign(payload.begin(), payload.end());
      if (c.range == kNone) return std::nullopt;
      PrehashedPayload p;
      p.begin = payload.data() + (c.range == kOneLater ? 1 : 0);
      p.size = payload.size() - (c.range == kExact ? 0 : 1);
      p.state.Update(other);
      return p;
    }));
    auto got = s->SignDataInBuffer(Background(), buffer, kBefore, c.data.size(), options);
    ASSERT_TRUE(got) << got.error().message;
    if (c.want == kSignData) {
      EXPECT_EQ(Hex(got->bytes()), Hex(*want));
    } else {
      // The signature covers the given state, then the certificate part and
      // the extra config, exactly as the payload's own hash would.
      const SignBlock blk = trailingBlock(got->bytes());
      EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(),
                                        Concat({other, certPart(kCert), AsBytes(EncodeExtraConfig(extra))}),
                                        blk.Signature));
      // Using the given state affects the block alone: the prefix and payload in front of it are
      // the same as without it.
      EXPECT_EQ(Hex(got->bytes().first(got->bytes().size() - blk.TotalLength)),
                Hex(ByteView(*want).first(want->size() - blk.TotalLength)));
    }
    // Asked once, about the bytes after the prefix, unless nothing is signed.
    const bool signs = c.overwrite || !IsSignedBundle(c.data);
    EXPECT_EQ(calls, signs ? 1 : 0);
    // The replaced block is left out because its data still ends in the old block, so the simple
    // payload computed here would not be what the signer hashes.
    if (signs && !c.overwrite) {
      // The same rule as the signer's: a first word equal to the size is a prefix and is skipped.
      // quickBundle(20) starts with 28 and is 28 bytes long, while "hello world" does not start
      // with 11.
      const ByteView payload = LoadU32Le(c.data.data()) == c.data.size() ? ByteView(c.data).subspan(4) : c.data;
      EXPECT_EQ(Hex(asked), Hex(payload));
    }
  }
}

TEST(RsaSignerSignData, InvalidOutputModeFailsBeforeSigning) {
  // Empty data can be signed, as the in-buffer cases show, so the error here comes from the mode
  // and not from the input.
  auto out = makeSigner()->SignData(Background(), {}, std::vector{WithSignOutput(2)});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "invalid sign output mode");
}

TEST(RsaSignerSignData, EmptyOptionsAreSkipped) {
  // A default-constructed option has nothing to apply and must be passed over without making the
  // call fail.
  auto out = makeSigner()->SignData(Background(), ToBytes("x"), std::vector<SignOption>{SignOption{}});
  EXPECT_TRUE(out);
}

TEST(RsaSignerSignBundle, AppendsABlockAndRewritesThePrefix) {
  const Bytes bundle = quickBundle(20);
  auto out = makeSigner()->SignBundle(Background(), bundle);
  ASSERT_TRUE(out);
  SignBlock blk = trailingBlock(*out);
  ASSERT_EQ(out->size(), bundle.size() + blk.TotalLength);
  EXPECT_EQ(LoadU32Le(out->data()), out->size());
  // The comparison starts at byte 4, since the prefix now holds the larger total.
  EXPECT_TRUE(std::equal(bundle.begin() + 4, bundle.end(), out->begin() + 4));
  EXPECT_TRUE(IsSignedBundle(*out));
  EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(), ByteView(bundle).subspan(4), blk.Signature));
}

TEST(RsaSignerSignBundle, KeritBundleWithArbitraryPrefixIsSigned) {
  // The prefix does not match the size of 10 bytes. SignBundle goes by the tag and overwrites the
  // prefix, whereas SignData would take such a prefix for payload and add its own.
  const Bytes bundle = FromHex("ffffffff 0061736d 01 02");
  auto out = makeSigner()->SignBundle(Background(), bundle);
  ASSERT_TRUE(out);
  EXPECT_EQ(LoadU32Le(out->data()), out->size());
}

TEST(RsaSignerSignBundle, SignedBundleIsLeftAloneUnlessOverwriting) {
  SignerPtr s = makeSigner();
  auto signed_bundle = s->SignBundle(Background(), quickBundle(10));
  ASSERT_TRUE(signed_bundle);

  // Only the magic is looked at: a corrupt block still counts as signed.
  Bytes corrupt = Concat({quickBundle(10), FromHex("00000000 99004b3a")});
  auto untouched = s->SignBundle(Background(), corrupt);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, corrupt);

  auto resigned = s->SignBundle(Background(), *signed_bundle, std::vector{WithOverwriteSignature()});
  ASSERT_TRUE(resigned);
  EXPECT_EQ(*resigned, *signed_bundle);

  // Overwriting has to erase the old block first, and a total of 0 makes that fail. SignData
  // differs: there, a broken trailing block is signed as payload.
  auto bad = s->SignBundle(Background(), corrupt, std::vector{WithOverwriteSignature()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid sign block size");
}

TEST(RsaSignerSignBundle, NonBundlesFailOrPassThrough) {
  // The prefix is right for seven bytes, but the tag needs bytes 4 to 7 and one is missing. With
  // the skip option the input comes back unchanged instead of an error.
  const Bytes seven = FromHex("07000000 000000");
  auto out = makeSigner()->SignBundle(Background(), seven);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "invalid bundle");
  auto skipped = makeSigner()->SignBundle(Background(), seven, std::vector{WithSkipInvalidBundle()});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, seven);
}

TEST(RsaSignerSign, SignsWholeDataAndExtraJson) {
  SignerPtr s = makeSigner({{"k", "v"}}, kCert);
  EXPECT_EQ(s->Algorithm(), SignAlgorithmRSAPKCS1v15SHA256);
  const Bytes data = FromHex("01 02 03 04 05");
  auto sig = s->Sign(Background(), data);
  ASSERT_TRUE(sig);
  // Unlike SignData, Sign covers the data from its first byte, with no prefix skipped, and leaves
  // out the certificate even though this signer has one.
  EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(), Concat({data, AsBytes(R"({"k":"v"})")}), *sig));
}

TEST(RsaSigner, ConcurrentCallsAgree) {
  SignerPtr s = makeSigner({{"k", "v"}}, kCert);
  auto expect = s->SignBundle(Background(), quickBundle(64));
  ASSERT_TRUE(expect);
  // The vector gets its full size up front, so each thread writes to its own element without a
  // lock and nothing moves while they run.
  std::vector<Bytes> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = s->SignBundle(Background(), quickBundle(64));
      // A failed call leaves its element empty, which then differs from the expected bytes, so
      // errors in a thread are caught by the comparison after the joins.
      if (r) results[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const Bytes& r : results) EXPECT_EQ(r, *expect);
}

}  // namespace
}  // namespace qarn::sign
