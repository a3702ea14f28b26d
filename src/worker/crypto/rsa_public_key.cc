#include "worker/crypto/rsa_public_key.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

namespace qarn::crypto {

namespace {

// rsaSubjectPublicKey returns the RSAPublicKey inside a SubjectPublicKeyInfo
// when the outer structure is exactly SEQUENCE { AlgorithmIdentifier
// { rsaEncryption, NULL }, BIT STRING with no unused bits } and nothing
// follows it; nothing otherwise.
std::optional<ByteView> rsaSubjectPublicKey(ByteView der) {
  const unsigned char* p = der.data();
  const unsigned char* const end = der.data() + der.size();
  long len = 0;
  int tag = 0, xclass = 0;
  if (ASN1_get_object(&p, &len, &tag, &xclass, end - p) != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE ||
      xclass != V_ASN1_UNIVERSAL || len != end - p) {
    return std::nullopt;
  }
  std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> alg(d2i_X509_ALGOR(nullptr, &p, end - p), X509_ALGOR_free);
  if (!alg) return std::nullopt;
  const ASN1_OBJECT* oid = nullptr;
  int paramType = 0;
  X509_ALGOR_get0(&oid, &paramType, nullptr, alg.get());
  if (OBJ_obj2nid(oid) != NID_rsaEncryption || paramType != V_ASN1_NULL) return std::nullopt;
  std::unique_ptr<ASN1_BIT_STRING, decltype(&ASN1_BIT_STRING_free)> bits(d2i_ASN1_BIT_STRING(nullptr, &p, end - p),
                                                                          ASN1_BIT_STRING_free);
  if (!bits || p != end || (bits->flags & 0x07) != 0) return std::nullopt;  // low bits: unused bit count
  // The view points into `der`: d2i copied the bits, so find them there.
  const auto n = static_cast<size_t>(ASN1_STRING_length(bits.get()));
  if (n == 0 || n > der.size()) return std::nullopt;
  return der.last(n);
}

// pkcs1PublicKeyDer is RSAPublicKey ::= SEQUENCE { modulus, publicExponent }.
Result<Bytes> pkcs1PublicKeyDer(const EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    return Fail(OpenSslError("public key is not rsa"));
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> nHolder(n, BN_free), eHolder(e, BN_free);
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> ni(BN_to_ASN1_INTEGER(n, nullptr), ASN1_INTEGER_free);
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> ei(BN_to_ASN1_INTEGER(e, nullptr), ASN1_INTEGER_free);
  if (!ni || !ei) return Fail(OpenSslError("cannot encode public key"));
  const int nLen = i2d_ASN1_INTEGER(ni.get(), nullptr);
  const int eLen = i2d_ASN1_INTEGER(ei.get(), nullptr);
  if (nLen <= 0 || eLen <= 0) return Fail(OpenSslError("cannot encode public key"));
  const int total = ASN1_object_size(1, nLen + eLen, V_ASN1_SEQUENCE);
  if (total <= 0) return Fail("cannot encode public key");
  Bytes out(static_cast<size_t>(total));
  unsigned char* p = out.data();
  ASN1_put_object(&p, 1, nLen + eLen, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_ASN1_INTEGER(ni.get(), &p);
  i2d_ASN1_INTEGER(ei.get(), &p);
  return out;
}

}  // namespace

Result<RsaPublicKey> ParseRsaPublicKeyPkcs1Der(ByteView der) {
  if (der.empty() || der.size() > INT_MAX) return Fail("invalid pkcs1 public key");
  const unsigned char* p = der.data();
  PKey key = AdoptPKey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!key || p != der.data() + der.size()) return Fail("invalid pkcs1 public key");
  return RsaPublicKey{std::move(key)};
}

// The usual key (rsaEncryption, NULL parameters) is read as its PKCS#1 body
// with the RSA routines: d2i_PUBKEY goes through the provider decoders, whose
// one-time set-up was a third of a generate_keystore run. Anything else takes
// that general route, which also tells another key type from a malformed one.
Result<RsaPublicKey> ParsePkixRsaPublicKeyDer(ByteView der) {
  if (der.empty() || der.size() > INT_MAX) return Fail("invalid pkix public key");
  ERR_set_mark();
  if (auto body = rsaSubjectPublicKey(der)) {
    if (auto key = ParseRsaPublicKeyPkcs1Der(*body)) {
      ERR_pop_to_mark();
      return key;
    }
  }
  ERR_pop_to_mark();
  const unsigned char* p = der.data();
  PKey key = AdoptPKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!key || p != der.data() + der.size()) return Fail("invalid pkix public key");
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return Fail("public key is not rsa", ErrorKind::kWrongKeyType);
  return RsaPublicKey{std::move(key)};
}

// The SubjectPublicKeyInfo is put together from the key's parameters with
// OpenSSL's ASN.1 routines rather than i2d_PUBKEY: that goes through the
// provider encoders, whose one-time set-up was a third of the instructions of
// a whole generate_keystore run.
Result<Bytes> MarshalPkixPublicKeyDer(const EVP_PKEY* key) {
  if (key == nullptr) return Fail("missing public key");
  auto pkcs1 = pkcs1PublicKeyDer(key);
  if (!pkcs1) return Fail(pkcs1.error());
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> spki(X509_PUBKEY_new(), X509_PUBKEY_free);
  auto* body = static_cast<unsigned char*>(OPENSSL_malloc(pkcs1->size()));
  if (!spki || body == nullptr) {
    OPENSSL_free(body);
    return Fail("cannot encode public key");
  }
  std::copy(pkcs1->begin(), pkcs1->end(), body);
  // Takes `body` on success; rsaEncryption's parameters are an explicit NULL.
  if (X509_PUBKEY_set0_param(spki.get(), OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr, body,
                             static_cast<int>(pkcs1->size())) != 1) {
    OPENSSL_free(body);
    return Fail(OpenSslError("cannot encode public key"));
  }
  const int len = i2d_X509_PUBKEY(spki.get(), nullptr);
  if (len <= 0) return Fail(OpenSslError("cannot encode public key"));
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  if (i2d_X509_PUBKEY(spki.get(), &p) != len) return Fail(OpenSslError("cannot encode public key"));
  return out;
}

}  // namespace qarn::crypto
