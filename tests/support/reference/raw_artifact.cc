/*
 * Opens a sealed artifact step by step with OpenSSL calls. RawOpenArtifact reads the plain header,
 * unwraps the data key with RSA, then opens the sealed header as unit 0 and the records as units
 * 1, 2 and so on. Each unit takes its nonce from RawHkdfNonce and its associated data from its
 * index and a hash of the plain header. The order is fixed: the data key is needed for the sealed
 * header, which in turn gives the chunk size and total length that delimit the records.
 */
#include "support/reference/raw_artifact.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>

namespace qarn::testing {
namespace {

uint32_t U32(ByteView b, size_t at) { return LoadU32Le(b.data() + at); }

// OpenUnit decrypts one sealed unit; nullopt when the tag does not verify.
std::optional<Bytes> OpenUnit(ByteView key, ByteView nonce, ByteView aad, ByteView ct, ByteView tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The spare byte gives OpenSSL a real output buffer even when ct is empty; the resize below
  // drops it.
  Bytes out(ct.size() + 1);
  int len = 0;
  // A null output marks the first update as associated data, which must precede the ciphertext.
  // The tag has to be set before the final call, since that call checks it; until then the bytes
  // in out are unverified.
  bool ok = EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, out.data(), &len, ct.data(), int(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag.data())) == 1 &&
            EVP_DecryptFinal_ex(c, out.data() + ct.size(), &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  out.resize(ct.size());
  return out;
}

}  // namespace

Bytes RawHkdfNonce(ByteView dek, ByteView salt, uint32_t index) {
  // The index makes the info differ per unit, so units under one key and salt get separate nonces:
  // 11 text bytes plus 4 index bytes.
  Bytes info = ToBytes("chunk-nonce");
  AppendU32Le(info, index);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  char md[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(dek.data()), dek.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(12);
  EXPECT_EQ(EVP_KDF_derive(kctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  return out;
}

std::optional<Bytes> RsaOaepSha256Decrypt(EVP_PKEY* key, ByteView ct) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  // Enough for RSA keys up to 4096 bits. len goes in as the capacity and comes back as the message
  // length.
  Bytes out(512);
  size_t len = out.size();
  bool ok = EVP_PKEY_decrypt_init(pctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
            EVP_PKEY_decrypt(pctx, out.data(), &len, ct.data(), ct.size()) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<RawOpened> RawOpenArtifact(EVP_PKEY* kek, ByteView salt, ByteView a) {
  RawOpened r;
  if (a.size() < 18 || Bytes(a.begin(), a.begin() + 5) != Bytes{0x90, 0x2F, 0x1C, 0xA5, 0x00}) {
    ADD_FAILURE() << "bad magic or format byte";
    return std::nullopt;
  }
  r.keyID = U32(a, 5);
  const uint32_t w = U32(a, 9);
  r.wrapAlg = a[13];
  const uint32_t l = U32(a, 14);
  // w counts the algorithm byte, the 4-byte length and the ciphertext, hence 5 + l. With l = 256,
  // w is 261, the body length field sits at 274, the sealed header at 278 and the first record at
  // 302.
  if (w != 5 + l || a.size() < 17 + w + 24 || U32(a, 13 + w) != 8) {
    ADD_FAILURE() << "bad wrapped key or header body length";
    return std::nullopt;
  }
  r.wrappedCt.assign(a.begin() + 18, a.begin() + 18 + l);
  const size_t plainPart = 17 + w;
  uint8_t hh[32];
  // This hash is part of every unit's associated data, so a change to the plain header makes the
  // tags fail.
  SHA256(a.data(), plainPart, hh);

  auto dek = RsaOaepSha256Decrypt(kek, r.wrappedCt);
  // OpenUnit passes the key on without its length, and the cipher reads 32 bytes from it.
  if (!dek || dek->size() != 32) {
    ADD_FAILURE() << "data key does not unwrap to 32 bytes";
    return std::nullopt;
  }
  r.dek = *dek;
  auto aad = [&](uint32_t i) {
    Bytes b;
    AppendU32Le(b, i);
    b.insert(b.end(), hh, hh + 32);
    return b;
  };
  auto body =
      OpenUnit(r.dek, RawHkdfNonce(r.dek, salt, 0), aad(0), a.subspan(plainPart, 8), a.subspan(plainPart + 8, 16));
  if (!body) {
    ADD_FAILURE() << "sealed header does not open";
    return std::nullopt;
  }
  r.chunkSize = U32(*body, 0);
  const uint32_t plainLen = U32(*body, 4);
  size_t off = plainPart + 24;
  for (uint32_t i = 1; r.plaintext.size() < plainLen; ++i) {
    // The last record may be short: 10 bytes in chunks of 4 make records of 4, 4 and 2, each
    // followed by a 16-byte tag. An empty plaintext has no records.
    const size_t n = std::min<size_t>(r.chunkSize, plainLen - r.plaintext.size());
    if (off + n + 16 > a.size()) {
      ADD_FAILURE() << "artifact ends inside record " << i;
      return std::nullopt;
    }
    auto pt = OpenUnit(r.dek, RawHkdfNonce(r.dek, salt, i), aad(i), a.subspan(off, n), a.subspan(off + n, 16));
    if (!pt) {
      ADD_FAILURE() << "record " << i << " does not open";
      return std::nullopt;
    }
    r.plaintext.insert(r.plaintext.end(), pt->begin(), pt->end());
    off += n + 16;
    ++r.records;
  }
  if (off != a.size()) {
    ADD_FAILURE() << (a.size() - off) << " bytes after the last record";
    return std::nullopt;
  }
  return r;
}

}  // namespace qarn::testing
