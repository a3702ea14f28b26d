/*
 * Writes RSA, EC and deliberately broken key files into a temporary directory, and checks signed
 * output independently of the signer. The checker rebuilds the expected bytes from the inputs,
 * borrows only the signature from the output, compares everything, and then verifies that
 * signature on its own. The layout is a length prefix, the payload and a trailing block whose size
 * is stored near its end, which lets the block be cut out by reading backwards.
 */
#include "signing_fixtures.h"

#include "common/base64.h"
#include "platform/file.h"
#include "sign_test_support.h"

namespace qarn::worker::testing {

using qarn::sign::testing::Concat;
using qarn::sign::testing::EcKey;
using qarn::sign::testing::EncodePrivateKey;
using qarn::sign::testing::OtherRsaKey;
using qarn::sign::testing::RsaKey;
using qarn::sign::testing::VerifiesOver;

// Base64 is broken into lines of 64 characters: 100 characters give one line of 64 and one of 36,
// as substr stops at the end of the text.
std::string PemText(std::string_view label, ByteView der) {
  std::string b64 = EncodeBase64(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

namespace {

// Uses EXPECT_TRUE because ASSERT macros cannot be used in a function that returns a value; a
// failed write is recorded and the path is returned anyway.
std::string Write(const qarn::testing::TempDir& dir, std::string_view name, std::string_view text) {
  std::string path = dir.File(name);
  EXPECT_TRUE(platform::WriteFile(path, AsBytes(text), 0600));
  return path;
}

}  // namespace

KeyFiles WriteKeyFiles(const qarn::testing::TempDir& dir) {
  KeyFiles f;
  Bytes pkcs1 = EncodePrivateKey(RsaKey().pkey.get(), "DER", "type-specific");
  f.pkcs1 = Write(dir, "pkcs1.pem", PemText("RSA PRIVATE KEY", pkcs1));
  f.pkcs8 = Write(dir, "pkcs8.pem",
                  "a comment in front\n" +
                      PemText("PRIVATE KEY", EncodePrivateKey(RsaKey().pkey.get(), "DER", "PrivateKeyInfo")));
  f.wrongLabel = Write(dir, "label.pem", PemText("CERTIFICATE", pkcs1));
  f.other = Write(dir, "other.pem",
                  PemText("RSA PRIVATE KEY", EncodePrivateKey(OtherRsaKey().pkey.get(), "DER", "type-specific")));
  f.ec = Write(dir, "ec.pem", PemText("PRIVATE KEY", EncodePrivateKey(EcKey(), "DER", "PrivateKeyInfo")));
  f.notPem = Write(dir, "not.pem", "just some text\n");
  f.garbage = Write(dir, "garbage.pem", PemText("RSA PRIVATE KEY", AsBytes("not a key at all")));
  f.missing = dir.File("no-such-key.pem");
  return f;
}

Bytes ValidCertificateBlock() { return qarn::testing::FromHex("01 02 03 04 05 06 FC D0 1A 8B"); }

::testing::AssertionResult IsSignedBy(EVP_PKEY* key, ByteView out, ByteView payload, ByteView cert,
                                      std::string_view extraJson, uint64_t keyID) {
  constexpr size_t kSigLen = 256;  // the fixtures are 2048-bit keys
  Bytes certPart;
  // Without a certificate the part is left out altogether, its length field included.
  if (!cert.empty()) {
    certPart.assign(cert.begin(), cert.end());
    AppendU32Le(certPart, static_cast<uint32_t>(cert.size()));
  }
  // With a 10-byte certificate and 30 bytes of JSON this is 14 + 30 + 4 + 256 + 4 + 8 + 4 + 4 =
  // 324. A 7-byte payload then gives a total of 335, as the prefix counts its own 4 bytes.
  const size_t blockLen = certPart.size() + extraJson.size() + 4 + kSigLen + 4 + 8 + 4 + 4;
  const size_t total = 4 + payload.size() + blockLen;
  // Must come before the signature is copied out of `out`, which relies on the size being right.
  if (out.size() != total) {
    return ::testing::AssertionFailure() << "signed data is " << out.size() << " bytes, expected " << total;
  }
  Bytes expected;
  AppendU32Le(expected, static_cast<uint32_t>(total));
  Append(expected, payload);
  Append(expected, certPart);
  Append(expected, AsBytes(extraJson));
  AppendU32Le(expected, static_cast<uint32_t>(extraJson.size()));
  const size_t sigAt = expected.size();
  expected.resize(expected.size() + kSigLen);
  // The signature is taken from `out` itself, so the comparison below cannot fail on it;
  // VerifiesOver judges it afterwards.
  std::copy(out.begin() + sigAt, out.begin() + sigAt + kSigLen, expected.begin() + sigAt);
  AppendU32Le(expected, kSigLen);
  AppendU64Le(expected, keyID);
  AppendU32Le(expected, static_cast<uint32_t>(blockLen));
  AppendU32Le(expected, 0x3A4B0099);
  if (Bytes(out.begin(), out.end()) != expected) {
    return ::testing::AssertionFailure() << "layout differs:\n got " << qarn::testing::Hex(out) << "\nwant "
                                         << qarn::testing::Hex(expected);
  }
  ByteView sig = out.subspan(sigAt, kSigLen);
  if (!VerifiesOver(key, Concat({payload, certPart, AsBytes(extraJson)}), sig)) {
    return ::testing::AssertionFailure() << "signature does not verify";
  }
  return ::testing::AssertionSuccess();
}

Bytes BlockOf(ByteView signedData) {
  if (signedData.size() < 8) return {};
  // The last 8 bytes are the block length and the magic. For 335 bytes the length is read at
  // offset 327.
  uint32_t total = LoadU32Le(signedData.data() + signedData.size() - 8);
  if (total > signedData.size()) return {};
  return Bytes(signedData.end() - total, signedData.end());
}

}  // namespace qarn::worker::testing
