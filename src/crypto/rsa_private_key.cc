#include "crypto/rsa_private_key.h"

#include <openssl/decoder.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "common/bytes.h"

namespace qarn::crypto {
namespace {

struct DecoderCtxFree { void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); } };
struct P8InfoFree { void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); } };

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagSequence = 0x30;

// readHeader reads a DER tag and definite length; false when malformed or
// when the content would run past the input.
bool readHeader(ByteReader& r, uint8_t* tag, size_t* len) {
  uint8_t first = 0;
  if (!r.U8(tag) || !r.U8(&first)) return false;
  if (first < 0x80) {
    *len = first;
  } else {
    size_t n = first & 0x7F;
    if (n == 0 || n > 4) return false;
    size_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = 0;
      if (!r.U8(&b)) return false;
      v = v << 8 | b;
    }
    *len = v;
  }
  return *len <= r.remaining();
}

// looksLikePkcs1 checks the outline of an RSAPrivateKey: a SEQUENCE whose
// first two members are INTEGERs (version, modulus). A PrivateKeyInfo has an
// AlgorithmIdentifier SEQUENCE in second place, which OpenSSL's decoder
// would otherwise unwrap and accept here.
bool looksLikePkcs1(ByteView der) {
  ByteReader r(der);
  uint8_t tag = 0;
  size_t len = 0;
  if (!readHeader(r, &tag, &len) || tag != kTagSequence) return false;
  if (!readHeader(r, &tag, &len) || tag != kTagInteger || !r.Skip(len)) return false;
  return readHeader(r, &tag, &len) && tag == kTagInteger;
}

}  // namespace

Result<RsaPrivateKey> ParsePkcs1RsaPrivateKeyDer(ByteView der) {
  if (!looksLikePkcs1(der)) return Fail("invalid pkcs1 private key");
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return Fail(OpenSslError("invalid pkcs1 private key"));
  const unsigned char* p = der.data();
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
  PKey key = AdoptPKey(raw);
  ERR_clear_error();
  if (ok != 1 || !key || left != 0 || !IsRsaKey(key.get())) return Fail("invalid pkcs1 private key");
  return RsaPrivateKey{std::move(key)};
}

Result<PKey> ParsePkcs8PrivateKeyDer(ByteView der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return Fail("invalid pkcs8 private key");
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8InfoFree> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    ERR_clear_error();
    return Fail("invalid pkcs8 private key");
  }
  PKey key = AdoptPKey(EVP_PKCS82PKEY(info.get()));
  ERR_clear_error();
  if (!key) return Fail("invalid pkcs8 private key");
  return key;
}

bool IsRsaKey(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

}  // namespace qarn::crypto
