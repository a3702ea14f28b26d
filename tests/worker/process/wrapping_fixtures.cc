/*
 * Encodes the public halves of the shared RSA and EC test keys as DER, then hands them out as PEM
 * files in a caller's directory and as Base64 strings. Both forms come from the same DER bytes, so
 * a test may swap one for the other and expect the same key.
 */
#include "wrapping_fixtures.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "common/base64.h"
#include "platform/file.h"
#include "sign_test_support.h"
#include "signing_fixtures.h"

namespace qarn::worker::testing {

using qarn::sign::testing::EcKey;
using qarn::sign::testing::RsaKey;

// The first call, given no buffer, returns the length; the second writes and moves its pointer
// past the end, hence the separate p.
Bytes PkixDerOf(EVP_PKEY* key) {
  int len = i2d_PUBKEY(key, nullptr);
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

// i2d_PublicKey picks its format by key type and gives PKCS#1 for RSA keys alone, so pass an RSA
// key.
Bytes Pkcs1DerOf(EVP_PKEY* key) {
  int len = i2d_PublicKey(key, nullptr);
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_PublicKey(key, &p);
  return out;
}

namespace {

std::string Write(const qarn::testing::TempDir& dir, std::string_view name, std::string_view text) {
  std::string path = dir.File(name);
  EXPECT_TRUE(platform::WriteFile(path, AsBytes(text), 0644));
  return path;
}

}  // namespace

WrapKeys WriteWrapKeys(const qarn::testing::TempDir& dir) {
  WrapKeys k;
  EVP_PKEY* rsa = RsaKey().pkey.get();
  const Bytes pkcs1 = Pkcs1DerOf(rsa), pkix = PkixDerOf(rsa), ec = PkixDerOf(EcKey());
  k.pkcs1Pem = Write(dir, "wrap_pkcs1.pem", PemText("RSA PUBLIC KEY", pkcs1));
  k.pkixPem = Write(dir, "wrap_pkix.pem", "the wrapping key\n" + PemText("PUBLIC KEY", pkix));
  k.oddLabel = Write(dir, "wrap_label.pem", PemText("SOMETHING ELSE", pkix));
  k.ecPem = Write(dir, "wrap_ec.pem", PemText("PUBLIC KEY", ec));
  k.notPem = Write(dir, "wrap_not.pem", "no key here\n");
  // Just a path: nothing is written there.
  k.missing = dir.File("no-such-wrap-key.pem");
  k.pkcs1B64 = EncodeBase64(pkcs1);
  k.pkixB64 = EncodeBase64(pkix);
  k.ecB64 = EncodeBase64(ec);
  return k;
}

}  // namespace qarn::worker::testing
