/*
 * Builds, serializes, parses and checks the sign block that follows a bundle's data.
 * GenerateSignBlockWithCertificateBlock signs a digest and hands the signature to
 * BuildSignBlockWithCertificateBlock, which fills in the fields and lengths that ToBytes then
 * writes. Each variable part is followed by its length, so FromBytes can start at the magic number
 * and work backwards without knowing where the block's parts begin.
 */
#include "sign/signblock.h"

#include <string>

#include "crypto/rsa_sign.h"
#include "json/writer.h"

namespace qarn::sign {
namespace {

// Fixed bytes around the variable parts: ExtraConfigLength, LengthOfSign,
// SignID, TotalLength and MagicNumber; a certificate part adds its length.
constexpr uint32_t kBaseOverhead = 24;
constexpr uint32_t kCertLengthSize = 4;
// Four bytes of trailing magic and at least one byte of content.
constexpr size_t kMinCertificateBlock = 5;

Status fail(const char* msg) { return Fail(msg); }

}  // namespace

std::string EncodeExtraConfig(const ExtraMap& extra) { return json::EncodeStringMap(extra); }

Status validateCertificateBlock(ByteView cert) {
  if (cert.size() < kMinCertificateBlock) return fail("invalid certificate block size");
  if (LoadU32Le(cert.data() + cert.size() - 4) != CertificateBlockMagic) {
    return fail("invalid certificate block magic");
  }
  return {};
}

Bytes SignBlock::ToBytes() const {
  Bytes out;
  out.reserve((hasCertField ? Cert.size() + 4 : 0) + ExtraConfig.size() + Signature.size() + kBaseOverhead);
  if (hasCertField) {
    Append(out, Cert);
    AppendU32Le(out, CertLength);
  }
  Append(out, ExtraConfig);
  AppendU32Le(out, ExtraConfigLength);
  Append(out, Signature);
  AppendU32Le(out, LengthOfSign);
  AppendU64Le(out, SignID);
  AppendU32Le(out, TotalLength);
  AppendU32Le(out, MagicNumber);
  return out;
}

// Expects exactly one block, with nothing before or after it. Example: in 280 bytes with a
// 256-byte signature, the signature length is at offset 260 and the signature at 4 to 259; r is
// then 4, the extra length at offset 0 must be 0, and q is 0, so there is no certificate part. On
// failure the fields read so far keep their new values, so use the object only after success.
Status SignBlock::FromBytes(ByteView b) {
  const size_t n = b.size();
  const uint8_t* p = b.data();
  if (n < 4) return fail("invalid sign block size");
  uint32_t magic = LoadU32Le(p + n - 4);
  if (magic != SignBlockMagic) return fail("invalid magic number");
  MagicNumber = magic;

  if (n - 4 < 4) return fail("invalid sign block size");
  uint32_t total = LoadU32Le(p + n - 8);
  if (total != n) {
    return Fail("invalid data size, expect " + std::to_string(total) + ", got " + std::to_string(n));
  }
  TotalLength = total;  // from here on n fits in 32 bits

  if (n - 8 < 8) return fail("invalid sign block size");
  SignID = LoadU64Le(p + n - 16);

  if (n - 16 < 4) return fail("invalid sign block size");
  uint32_t sig_len = LoadU32Le(p + n - 20);
  LengthOfSign = sig_len;
  // Comparing with the bytes left in front of the length field keeps the subtraction below from
  // going under the start of the buffer.
  if (sig_len == 0 || sig_len > n - 20) return fail("invalid signature length");
  Signature.assign(p + n - 20 - sig_len, p + n - 20);

  const size_t r = n - 20 - sig_len;  // bytes in front of the signature
  if (r < 4) return fail("invalid sign block size");
  uint32_t extra_len = LoadU32Le(p + r - 4);
  ExtraConfigLength = extra_len;
  if (extra_len > r - 4) return fail("invalid extra config length");
  ExtraConfig.assign(p + r - 4 - extra_len, p + r - 4);

  Cert.clear();
  CertLength = 0;
  hasCertField = false;
  const size_t q = r - 4 - extra_len;  // bytes in front of the extra config
  if (q == 0) return {};

  // What remains must be exactly one certificate part reaching back to the
  // first byte of the block.
  if (q < 4) return fail("invalid certificate length");
  uint32_t cert_len = LoadU32Le(p + q - 4);
  if (cert_len != q - 4) return fail("invalid certificate length");
  if (cert_len > 0) {
    if (auto st = validateCertificateBlock(b.first(cert_len)); !st) return st;
    Cert.assign(p, p + cert_len);
  }
  CertLength = cert_len;
  // Set even when cert_len is 0: four zero length bytes are then present in the block, and ToBytes
  // must write them again to reproduce it.
  hasCertField = true;
  return {};
}

bool SignBlock::Validate() const {
  if (MagicNumber != SignBlockMagic) return false;
  if (Cert.size() != CertLength || ExtraConfig.size() != ExtraConfigLength ||
      Signature.size() != LengthOfSign || LengthOfSign == 0) {
    return false;
  }
  if (!hasCertField && CertLength != 0) return false;
  if (CertLength > 0 && !validateCertificateBlock(Cert)) return false;
  // Added up in 64 bits so that a total that wrapped in 32 bits cannot match. A 256-byte signature
  // with 10 bytes of JSON and no certificate gives 290.
  uint64_t expect = uint64_t(ExtraConfigLength) + LengthOfSign + kBaseOverhead +
                    (hasCertField ? uint64_t(CertLength) + kCertLengthSize : 0);
  return expect == TotalLength;
}

Result<SignBlock> BuildSignBlockWithCertificateBlock(uint64_t key_id, const ExtraMap* extra, ByteView cert,
                                                     ByteView signature) {
  SignBlock blk;
  if (extra != nullptr) {
    std::string text = EncodeExtraConfig(*extra);
    blk.ExtraConfig.assign(text.begin(), text.end());
  }
  // An empty certificate is valid and leaves out the whole part, its length field included.
  if (!cert.empty()) {
    if (auto st = validateCertificateBlock(cert); !st) return Fail(st.error());
    blk.Cert.assign(cert.begin(), cert.end());
  }
  blk.Signature.assign(signature.begin(), signature.end());

  blk.CertLength = static_cast<uint32_t>(blk.Cert.size());
  blk.ExtraConfigLength = static_cast<uint32_t>(blk.ExtraConfig.size());
  blk.LengthOfSign = static_cast<uint32_t>(blk.Signature.size());
  blk.SignID = key_id;
  blk.MagicNumber = SignBlockMagic;
  blk.hasCertField = !blk.Cert.empty();
  // Lengths wrap modulo 2^32 like the fields that hold them.
  blk.TotalLength = blk.LengthOfSign + blk.ExtraConfigLength +
                    (blk.hasCertField ? blk.CertLength + kCertLengthSize + kBaseOverhead : kBaseOverhead);
  return blk;
}

Result<SignBlock> GenerateSignBlockWithCertificateBlock(uint64_t key_id, const ExtraMap* extra, ByteView cert,
                                                        const crypto::RsaPrivateKey& key, ByteView digest) {
  // The digest is signed as given, so the caller must already have covered the same extra config
  // and certificate in it, as CalculateHashForSignBlock does.
  auto sig = crypto::SignPkcs1v15Sha256Digest(key, digest);
  if (!sig) return Fail(sig.error());
  return BuildSignBlockWithCertificateBlock(key_id, extra, cert, *sig);
}

}  // namespace qarn::sign
