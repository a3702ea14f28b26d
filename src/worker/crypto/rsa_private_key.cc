#include "worker/crypto/rsa_private_key.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <vector>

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

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// clearFreeSequence frees a decoded RSAPrivateKey. Its INTEGERs are the
// private key in the clear, so their bytes are wiped first.
void clearFreeSequence(ASN1_SEQUENCE_ANY* seq) {
  for (int i = 0; i < sk_ASN1_TYPE_num(seq); ++i) {
    ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
    if (ASN1_TYPE_get(t) != V_ASN1_INTEGER || t->value.integer == nullptr) continue;
    ASN1_INTEGER* v = t->value.integer;
    if (v->data != nullptr && v->length > 0) OPENSSL_cleanse(v->data, static_cast<size_t>(v->length));
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
}

// twoPrimeKeyFromParams builds a key from a version-0 RSAPrivateKey: its nine
// INTEGERs are read with OpenSSL's ASN.1 routines and handed to the RSA key
// manager. The provider decoders would do the same, after a one-time set-up
// that was a fifth of an encode request; anything unusual (other versions,
// other shapes) is left to them. Nothing when the shortcut does not apply.
PKey twoPrimeKeyFromParams(ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<ASN1_SEQUENCE_ANY, void (*)(ASN1_SEQUENCE_ANY*)> seq(
      d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())), clearFreeSequence);
  if (!seq || p != der.data() + der.size() || sk_ASN1_TYPE_num(seq.get()) != 9) return nullptr;
  static const char* const kNames[] = {nullptr,
                                       OSSL_PKEY_PARAM_RSA_N,
                                       OSSL_PKEY_PARAM_RSA_E,
                                       OSSL_PKEY_PARAM_RSA_D,
                                       OSSL_PKEY_PARAM_RSA_FACTOR1,
                                       OSSL_PKEY_PARAM_RSA_FACTOR2,
                                       OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                       OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                       OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::vector<BnPtr> values;
  for (int i = 0; i < 9; ++i) {
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.get(), i);
    if (ASN1_TYPE_get(t) != V_ASN1_INTEGER) return nullptr;
    BnPtr bn(ASN1_INTEGER_to_BN(t->value.integer, nullptr), BN_clear_free);
    if (!bn) return nullptr;
    if (i == 0) {
      if (!BN_is_zero(bn.get())) return nullptr;  // only two-prime keys here
      continue;
    }
    if (BN_is_negative(bn.get()) || BN_is_zero(bn.get())) return nullptr;
    values.push_back(std::move(bn));
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    if (OSSL_PARAM_BLD_push_BN(bld.get(), kNames[i + 1], values[i].get()) != 1) return nullptr;
  }
  // The parameters hold the private key: wiped before they are freed.
  auto clearFree = [](OSSL_PARAM* ps) {
    for (OSSL_PARAM* q = ps; q != nullptr && q->key != nullptr; ++q) OPENSSL_cleanse(q->data, q->data_size);
    OSSL_PARAM_free(ps);
  };
  std::unique_ptr<OSSL_PARAM, decltype(clearFree)> params(OSSL_PARAM_BLD_to_param(bld.get()), clearFree);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return AdoptPKey(raw);
}

}  // namespace

Result<RsaPrivateKey> ParsePkcs1RsaPrivateKeyDer(ByteView der) {
  if (!looksLikePkcs1(der)) return Fail("invalid pkcs1 private key");
  ERR_set_mark();
  PKey quick = der.size() <= static_cast<size_t>(LONG_MAX) ? twoPrimeKeyFromParams(der) : nullptr;
  ERR_pop_to_mark();
  if (quick) return RsaPrivateKey{std::move(quick)};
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
  // An RSA key's body is an RSAPrivateKey: read as PKCS#1 above, without the
  // provider decoders EVP_PKCS82PKEY would set up.
  const ASN1_OBJECT* alg = nullptr;
  const unsigned char* body = nullptr;
  int bodyLen = 0;
  if (PKCS8_pkey_get0(&alg, &body, &bodyLen, nullptr, info.get()) == 1 && OBJ_obj2nid(alg) == NID_rsaEncryption &&
      bodyLen > 0) {
    if (auto rsa = ParsePkcs1RsaPrivateKeyDer(ByteView(body, static_cast<size_t>(bodyLen)))) return rsa->pkey;
  }
  PKey key = AdoptPKey(EVP_PKCS82PKEY(info.get()));
  ERR_clear_error();
  if (!key) return Fail("invalid pkcs8 private key");
  return key;
}

bool IsRsaKey(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

}  // namespace qarn::crypto
