/*
 * Checks the byte-level helpers that signing is built from: hashing a payload, appending and
 * erasing a sign block, recognising bundles by their tags, and naming the signed output file. Data
 * starts with a four-byte little-endian total that the hashes leave out and that appending or
 * erasing a block rewrites. Expected hashes are computed independently over bytes spelled out in
 * the test, so a change in what is hashed, or in its order, shows up as a different digest.
 */
#include "worker/sign/bundle.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sign_test_support.h"
#include "support/testutil.h"

namespace qarn::sign {
namespace {

using qarn::testing::FromHex;
using qarn::testing::Hex;
using testing::Concat;
using testing::Sha256Of;

// A failed result is recorded and becomes empty Bytes, which cannot equal a SHA-256 digest, so the
// caller's comparison fails as well and the error is never dereferenced.
Bytes digestBytes(const Result<crypto::Digest>& d) {
  EXPECT_TRUE(d) << d.error().message;
  return d ? Bytes(d->begin(), d->end()) : Bytes{};
}

TEST(BundleHash, SkipsTheLengthPrefix) {
  // Four bytes are all prefix, so the payload is empty and the digest is that of no input. This is
  // the shortest input that succeeds.
  EXPECT_EQ(digestBytes(CalculateHashForSignBlock(FromHex("01020304"), nullptr, {})), Sha256Of({}));
  EXPECT_EQ(digestBytes(CalculateHash(FromHex("00000000 aa bb"), nullptr)),
            digestBytes(CalculateHash(FromHex("ffffffff aa bb"), nullptr)));
  EXPECT_EQ(digestBytes(CalculateHash(FromHex("00000000 aa bb"), nullptr)), Sha256Of(FromHex("aa bb")));
}

TEST(BundleHash, CertificatePartAndExtraJsonFollowThePayload) {
  const Bytes data = FromHex("09000000 01 02 03 04 05");
  const Bytes cert = FromHex("00 fc d0 1a 8b");
  ExtraMap extra{{"z", "1"}, {"a", "&"}};
  const Bytes json = ToBytes(R"({"a":"\u0026","z":"1"})");
  const Bytes payload = FromHex("01 02 03 04 05");
  struct Case {
    const char* name;
    Bytes cert;
    const ExtraMap* extra;
    Bytes hashed;
  } cases[] = {
      {"payload only", {}, nullptr, payload},
      {"extra without length", {}, &extra, Concat({payload, json})},
      {"certificate and its length", cert, nullptr, Concat({payload, cert, FromHex("05000000")})},
      {"certificate then extra", cert, &extra, Concat({payload, cert, FromHex("05000000"), json})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digestBytes(CalculateHashForSignBlock(data, c.extra, c.cert)), Sha256Of(c.hashed)) << c.name;
  }
  // The suffix goes in after the JSON, as raw bytes without a length.
  EXPECT_EQ(digestBytes(CalculateHashWithExtraSuffix(data, &extra, FromHex("ee"))),
            Sha256Of(Concat({payload, json, FromHex("ee")})));
}

TEST(BundleHash, InputsShorterThanThePrefixFail) {
  const Bytes three = FromHex("01 02 03");
  // The certificate variant is included because a five-byte certificate must not make up for the
  // missing payload prefix.
  for (auto r : {CalculateHash(three, nullptr), CalculateHashWithExtraSuffix(three, nullptr, {}),
                 CalculateHashForSignBlock(three, nullptr, {}),
                 CalculateHashForSignBlock(three, nullptr, FromHex("00 fc d0 1a 8b"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid data size");
  }
}

TEST(AppendSignBlock, WritesTheNewTotalIntoThePrefix) {
  const Bytes data = FromHex("0a000000 04 05 06 07 08 09");
  const Bytes block(280, 0xB1);
  auto out = AppendSignBlock(data, block);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 290u);
  // 10 data bytes plus a 280-byte block make 290, or 0x0122, stored as 22 01 00 00. The old prefix
  // 0a is replaced rather than added to the front, and the six bytes after it stay as they were.
  EXPECT_EQ(Hex(ByteView(*out).first(10)), "22010000040506070809");
  EXPECT_EQ(Bytes(out->begin() + 10, out->end()), block);

  auto short_input = AppendSignBlock(FromHex("01 02 03"), block);
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().message, "invalid data size");
}

TEST(EraseSignBlock, UndoesAppendInPlace) {
  const Bytes data = FromHex("0a000000 04 05 06 07 08 09");
  Bytes block(30, 0);
  // A block states its own size eight bytes before its end, here at offset 22 of 30. Erasing reads
  // 30 from there, cuts the 40 bytes back to 10 and restores the prefix to 0a.
  StoreU32Le(block.data() + block.size() - 8, 30);
  auto appended = AppendSignBlock(data, block);
  ASSERT_TRUE(appended);
  auto kept = EraseSignBlock(*appended);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data(), appended->data());  // same storage, no copy
  EXPECT_EQ(Bytes(kept->begin(), kept->end()), data);
}

// The last two inputs are 13 bytes long and hold their total at offset 5: zero in one, 14 in the
// other, one more than there is.
TEST(EraseSignBlock, RejectsImplausibleTotals) {
  struct Case {
    const char* why;
    Bytes data;
    const char* error;
  } cases[] = {
      {"eight bytes", FromHex("00000000 08000000"), "invalid data size"},
      {"zero total", FromHex("00000000 00 00000000 00000000"), "invalid sign block size"},
      {"total beyond the data", FromHex("00000000 00 0e000000 00000000"), "invalid sign block size"},
  };
  for (Case& c : cases) {
    Bytes before = c.data;
    auto r = EraseSignBlock(c.data);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message, c.error) << c.why;
    // A refused input must be left unchanged, so the prefix may not be rewritten until the total
    // has passed its checks.
    EXPECT_EQ(c.data, before) << c.why;
  }
}

TEST(BundleKinds, TagsInBytesFourToSeven) {
  struct Case {
    const char* hex;
    bool quick, kerit, signed_bundle;
  } cases[] = {
      {"00000000 000000", false, false, false},                      // 7 bytes: never a bundle
      {"00000000 0000006d", true, false, false},
      {"ffffffff 0061736d", false, true, false},                     // prefix not consulted
      {"00000000 0061736e", false, false, false},
      {"00000000 000000 99004b3a", false, false, false},  // 11 bytes ending in the magic
      {"00000000 0000006d 99004b3a", true, false, true},  // 12 bytes
      {"00000000 00000000 99004b3a", false, false, true}, // signed needs no bundle tag
  };
  for (const Case& c : cases) {
    Bytes b = FromHex(c.hex);
    EXPECT_EQ(IsQuickBinary(b), c.quick) << c.hex;
    EXPECT_EQ(IsKeritBinary(b), c.kerit) << c.hex;
    EXPECT_EQ(IsValidBundle(b), c.quick || c.kerit) << c.hex;
    EXPECT_EQ(IsSignedBundle(b), c.signed_bundle) << c.hex;
  }
}

// The extension runs from the last dot of the last path element, so "a.b.c" splits before ".c",
// ".hidden" is all extension, and the dot in "dir.d" does not count. Paths are cleaned as well:
// "./x//y/../app.js" becomes "x/app_signed.js".
TEST(SignedOutputPath, InsertsSuffixBeforeTheExtension) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"out/app.bundle", "out/app_signed.bundle"},
      {"a.b.c", "a.b_signed.c"},
      {"noext", "noext_signed"},
      {".hidden", "_signed.hidden"},
      {"/abs/dir.d/file", "/abs/dir.d/file_signed"},
      {"./x//y/../app.js", "x/app_signed.js"},
      {"dir/", "dir/dir_signed"},  // the directory part keeps the last element
  };
  for (const Case& c : cases) {
    std::string want = c.out;
#ifdef _WIN32
    // The output path is cleaned, so Windows writes its own separator.
    std::replace(want.begin(), want.end(), '/', '\\');
#endif
    EXPECT_EQ(SignedOutputPath(c.in), want) << c.in;
  }
}

}  // namespace
}  // namespace qarn::sign
