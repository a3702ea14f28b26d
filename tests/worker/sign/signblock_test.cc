/*
 * Checks the byte layout of a signature block, the parsing that reverses it, its consistency
 * check, the JSON of the extra config and signing with a real key. Layout tests use made-up
 * signature bytes and compare fields or serialized hex, while the rejection tests damage good
 * blocks or assemble short ones by hand. Each variable part is followed by its length, so a block
 * can be read from its last bytes towards the front. Field positions are therefore counted from
 * the end.
 */
#include "worker/sign/signblock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sign_test_support.h"
#include "support/testutil.h"

namespace qarn::sign {
namespace {

using qarn::testing::FromHex;
using qarn::testing::Hex;
using testing::Concat;

// The last four bytes are the certificate magic, with a single byte of content in front.
const Bytes kCert5 = FromHex("07 fc d0 1a 8b");  // shortest valid certificate block

// Building, parsing and validating check the signature's length but not its value, so filler bytes
// will do.
Bytes sig(size_t n, uint8_t fill = 0xAB) { return Bytes(n, fill); }

// For input that must be accepted: a failure is recorded with its message, but the result is
// dereferenced regardless. Tests that expect an error call the builder directly.
SignBlock build(uint64_t id, const ExtraMap* extra, ByteView cert, ByteView signature) {
  auto blk = BuildSignBlockWithCertificateBlock(id, extra, cert, signature);
  EXPECT_TRUE(blk) << blk.error().message;
  return *blk;
}

TEST(SignBlockLayout, PlainBlockForA256ByteSignature) {
  Bytes out = build(7, nullptr, {}, sig(256)).ToBytes();
  // 280 is 4 for the extra-config length, 256 for the signature, 4 for its length, 8 for the key
  // ID, 4 for the total and 4 for the magic. Without a certificate not even a zero length is
  // written for it.
  ASSERT_EQ(out.size(), 280u);
  EXPECT_EQ(Hex(ByteView(out).first(4)), "00000000");            // no extra config
  EXPECT_EQ(Hex(ByteView(out).subspan(260, 4)), "00010000");     // LengthOfSign
  EXPECT_EQ(Hex(ByteView(out).subspan(264, 8)), "0700000000000000");
  EXPECT_EQ(Hex(ByteView(out).last(8)), "18010000" "99004b3a");  // 280, magic
}

TEST(SignBlockLayout, CertificateAndExtraConfigPrecedeTheSignature) {
  ExtraMap extra{{"k", "v"}};
  SignBlock blk = build(0x0102030405060708, &extra, kCert5, FromHex("aa bb"));
  EXPECT_TRUE(blk.hasCertField);
  // The fixed 28 bytes are three part lengths, the 8-byte key ID, the total and the magic. With 5
  // certificate, 9 JSON and 2 signature bytes the total is 44, which is 2c in the hex below.
  EXPECT_EQ(blk.TotalLength, 5u + 9u + 2u + 28u);
  EXPECT_EQ(Hex(blk.ToBytes()),
            "07fcd01a8b" "05000000"                  // cert, its length
            + Hex(AsBytes(R"({"k":"v"})")) + "09000000"  // extra, its length
            + "aabb" "02000000"                      // signature, its length
            + "0807060504030201" "2c000000" "99004b3a");
}

TEST(SignBlockLayout, EmptyCertificateMeansNoCertificatePart) {
  SignBlock blk = build(1, nullptr, {}, sig(3));
  EXPECT_FALSE(blk.hasCertField);
  // The fixed part is 24 instead of 28 because the certificate's length field is gone too.
  EXPECT_EQ(blk.TotalLength, 3u + 24u);
  EXPECT_EQ(blk.ToBytes().size(), 27u);
}

// A null map stores no config and a length of 0, while an empty map stores two bytes, so the two
// stay distinct in the serialized block.
TEST(SignBlockLayout, PresentButEmptyExtraMapStoresBraces) {
  ExtraMap empty;
  SignBlock blk = build(1, &empty, {}, sig(1));
  EXPECT_EQ(AsChars(blk.ExtraConfig), "{}");
  EXPECT_EQ(blk.ExtraConfigLength, 2u);
}

TEST(CertificateBlock, SizeAndMagicAreChecked) {
  struct Case {
    const char* hex;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"fc d0 1a 8b", "invalid certificate block size"},  // the magic alone is too short
      {"00 fc d0 1a 8b", nullptr},
      {"00 00 00 00 00 00", "invalid certificate block magic"},
      {"8b 1a d0 fc 00", "invalid certificate block magic"},  // magic in the wrong byte order
  };
  for (const Case& c : cases) {
    auto blk = BuildSignBlockWithCertificateBlock(1, nullptr, FromHex(c.hex), sig(4));
    if (c.error == nullptr) {
      EXPECT_TRUE(blk) << c.hex;
    } else {
      ASSERT_FALSE(blk) << c.hex;
      EXPECT_EQ(blk.error().message, c.error) << c.hex;
    }
  }
}

TEST(SignBlockRoundTrip, ParsedBlocksEqualBuiltOnesAndReserialize) {
  ExtraMap extra{{"app", "demo"}, {"env", "prod"}};
  ExtraMap empty;
  struct Case {
    const char* name;
    const ExtraMap* extra;
    Bytes cert;
    size_t sig_len;
  } cases[] = {
      {"plain", nullptr, {}, 256},
      {"extra", &extra, {}, 256},
      {"empty extra", &empty, {}, 1},
      {"cert", nullptr, kCert5, 128},
      {"cert and extra", &extra, Concat({Bytes(40, 0x11), FromHex("fc d0 1a 8b")}), 512},
  };
  for (const Case& c : cases) {
    SignBlock built = build(0xFFFFFFFFFFFFFFFFull, c.extra, c.cert, sig(c.sig_len));
    EXPECT_TRUE(built.Validate()) << c.name;
    Bytes bytes = built.ToBytes();
    // The last case gives 611: 28 fixed bytes, 44 for the certificate, 27 for the JSON and 512 for
    // the signature.
    ASSERT_EQ(bytes.size(), built.TotalLength) << c.name;
    SignBlock parsed;
    ASSERT_TRUE(parsed.FromBytes(bytes)) << c.name;
    EXPECT_EQ(parsed, built) << c.name;
    // Compared as bytes as well, so that the result does not rest on the equality operator alone.
    EXPECT_EQ(parsed.ToBytes(), bytes) << c.name;
  }
}

// The bytes are written by hand because the builder drops an empty certificate altogether.
// hasCertField has to remember the part: without its four length bytes the block would be 25 bytes
// long, not 29.
TEST(SignBlockRoundTrip, EmptyCertificatePartIsKept) {
  // Four zero bytes in front of the extra config: a present certificate part
  // of length 0, written back as it was read.
  Bytes bytes = Concat({FromHex("00000000"), FromHex("00000000"), FromHex("aa 01000000"), FromHex("0000000000000000"),
                        FromHex("1d000000 99004b3a")});
  ASSERT_EQ(bytes.size(), 29u);
  SignBlock blk;
  ASSERT_TRUE(blk.FromBytes(bytes));
  EXPECT_TRUE(blk.hasCertField);
  EXPECT_TRUE(blk.Cert.empty());
  EXPECT_TRUE(blk.Validate());
  EXPECT_EQ(blk.ToBytes(), bytes);
}

// patchU32 overwrites a little-endian u32 at `off` bytes from the end.
Bytes patchU32(Bytes b, size_t off_from_end, uint32_t v) {
  // b is a copy, so the caller's block stays unchanged. Counted from the end, the magic is at 4,
  // the total at 8 and the signature length at 20. The extra-config length is at 24 plus the
  // signature size when there is no extra config.
  StoreU32Le(b.data() + b.size() - off_from_end, v);
  return b;
}

TEST(SignBlockFromBytes, RejectsMalformedBlocks) {
  const Bytes plain = build(7, nullptr, {}, sig(256)).ToBytes();  // 280 bytes
  const Bytes with_cert = build(7, nullptr, kCert5, sig(8)).ToBytes();
  const Bytes magic = FromHex("99004b3a");
  // Inner damage is reached only if the magic and the total agree with the input, so cases that
  // add bytes also patch the total. For example, a four-byte certificate and its length in front
  // of the plain block make 4 + 4 + 280 = 288. With one stray byte and a total of 281, that byte
  // is too short for a certificate length, hence that error.
  struct Case {
    const char* why;
    Bytes input;
    const char* error;
  } cases[] = {
      {"nothing at all", {}, "invalid sign block size"},
      {"shorter than the magic", FromHex("99 00 4b"), "invalid sign block size"},
      {"wrong magic", patchU32(plain, 4, 0x3A4B0098), "invalid magic number"},
      {"magic without total length", magic, "invalid sign block size"},
      {"one stray byte in front", Concat({FromHex("00"), plain}), "invalid data size, expect 280, got 281"},
      {"total length larger than the bytes", patchU32(plain, 8, 300), "invalid data size, expect 300, got 280"},
      {"stray byte with the total patched to match", patchU32(Concat({FromHex("00"), plain}), 8, 281),
       "invalid certificate length"},
      {"no room for the key id", Concat({FromHex("00000000 0c000000"), magic}), "invalid sign block size"},
      {"no room for the signature length", Concat({Bytes(8, 0), FromHex("10000000"), magic}),
       "invalid sign block size"},
      {"zero-length signature though every length adds up",
       Concat({FromHex("00000000 00000000"), Bytes(8, 0), FromHex("18000000"), magic}), "invalid signature length"},
      {"signature longer than the block", patchU32(plain, 20, 1000), "invalid signature length"},
      {"no room for the extra-config length", Concat({FromHex("aa 01000000"), Bytes(8, 0), FromHex("15000000"), magic}),
       "invalid sign block size"},
      {"extra config longer than the room in front", patchU32(plain, 24 + 256, 5), "invalid extra config length"},
      {"certificate length not reaching the first byte", patchU32(with_cert, 24 + 8 + 4, 4),
       "invalid certificate length"},
      {"certificate block of four bytes", patchU32(Concat({FromHex("fcd01a8b"), FromHex("04000000"), plain}), 8, 288),
       "invalid certificate block size"},
      {"certificate block with a wrong magic",
       patchU32(Concat({FromHex("0102030405"), FromHex("05000000"), plain}), 8, 289),
       "invalid certificate block magic"},
  };
  for (const Case& c : cases) {
    SignBlock blk;
    auto st = blk.FromBytes(c.input);
    ASSERT_FALSE(st) << c.why;
    EXPECT_EQ(st.error().message, c.error) << c.why;
  }
}

// Each change starts again from the good block, so one check at a time is put to the test.
TEST(SignBlockValidate, DetectsInconsistentFields) {
  SignBlock good = build(1, nullptr, kCert5, sig(16));
  ASSERT_TRUE(good.Validate());
  SignBlock bad = good;
  bad.TotalLength += 1;
  EXPECT_FALSE(bad.Validate());
  bad = good;
  bad.Signature.pop_back();
  EXPECT_FALSE(bad.Validate());
  bad = good;
  bad.MagicNumber = 0;
  EXPECT_FALSE(bad.Validate());
  bad = good;
  // Byte 4 is the last byte of the certificate magic. The lengths still add up, so only the magic
  // check can notice the change.
  bad.Cert[4] ^= 1;
  EXPECT_FALSE(bad.Validate());
}

TEST(ExtraConfigJson, SortedCompactAndEscaped) {
  // The keys are listed out of order on purpose of the sorting check; é starts with byte 0xc3 and
  // so comes after the ASCII letters.
  ExtraMap extra{
      {"e", "q\"\\/"},
      {"b", "<x>&"},
      {"a", "\xe2\x80\xa8\xe2\x80\xa9"},  // U+2028, U+2029
      {"c", "\x01\x1f\n\r\t"},
      {"d", "ok\xff\xc3"},  // invalid UTF-8: a stray byte and a truncated sequence
      {"\xc3\xa9", "\xc3\xa9"},
  };
  EXPECT_EQ(EncodeExtraConfig(extra),
            R"({"a":"\u2028\u2029","b":"\u003cx\u003e\u0026","c":"\u0001\u001f\n\r\t",)"
            R"("d":"ok\ufffd\ufffd","e":"q\"\\/","é":"é"})");
  EXPECT_EQ(EncodeExtraConfig({}), "{}");
}

TEST(GenerateSignBlock, SignsTheDigestDirectlyAndDeterministically) {
  const Bytes message = ToBytes("payload");
  const Bytes digest = testing::Sha256Of(message);
  ExtraMap extra{{"k", "v"}};
  auto a = GenerateSignBlockWithCertificateBlock(9, &extra, kCert5, testing::RsaKey(), digest);
  auto b = GenerateSignBlockWithCertificateBlock(9, &extra, kCert5, testing::RsaKey(), digest);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Signature.size(), 256u);
  EXPECT_EQ(a->ToBytes(), b->ToBytes());
  // VerifiesOver hashes the message once itself, so this would fail if the generator hashed the
  // given digest again.
  EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(), message, a->Signature));
  EXPECT_EQ(a->SignID, 9u);
  EXPECT_EQ(AsChars(a->ExtraConfig), R"({"k":"v"})");
}

TEST(GenerateSignBlock, InvalidCertificateFails) {
  // The digest is well formed, and the five certificate bytes pass the size check, so the wrong
  // magic is what fails.
  Bytes digest(32, 1);
  auto blk = GenerateSignBlockWithCertificateBlock(1, nullptr, FromHex("00 01 02 03 04"), testing::RsaKey(), digest);
  ASSERT_FALSE(blk);
  EXPECT_EQ(blk.error().message, "invalid certificate block magic");
}

}  // namespace
}  // namespace qarn::sign
