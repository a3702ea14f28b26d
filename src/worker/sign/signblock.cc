/*
 * Builds, serializes, parses and checks sign blocks, and computes the digest that their signatures
 * cover. Writing goes front to back and parsing goes back to front, so ToBytes and FromBytes must
 * change together, along with the size sums in Validate and BuildSignBlockWithCertificateBlock.
 * SplitTrailer finds where a block begins, and FromBytes builds on it but accepts no bytes in
 * front of the block. Both the building and the reading side pass certificates through
 * validateCertificateBlock.
 */
#include "worker/sign/signblock.h"

#include <string>
#include <utility>

#include "worker/crypto/rsa_sign.h"
#include "worker/json/writer.h"

namespace qarn::sign {
namespace {

// Fixed bytes around the variable parts: ExtraConfigLength, LengthOfSign,
// SignID, TotalLength and MagicNumber; a certificate part adds its length.
constexpr uint32_t kBaseOverhead = 24;
constexpr uint32_t kCertLengthSize = 4;
// The 4-byte magic plus at least one byte of content.
constexpr size_t kMinCertificateBlock = 5;

Status fail(const char* msg) { return Fail(msg); }

std::string dataSizeMismatch(uint64_t expect, size_t got) {
  return "invalid data size, expect " + std::to_string(expect) + ", got " + std::to_string(got);
}

}  // namespace

bool EndsInSignBlockMagic(ByteView data) {
  ByteReader r(data);
  uint32_t magic = 0;
  return r.BackU32Le(&magic) && magic == SignBlockMagic;
}

Result<TrailerSplit> SplitTrailer(ByteView data, bool checkMagic) {
  ByteReader r(data);
  uint32_t magic = 0;
  // The magic is read even when it isn't checked, because the total length sits in front of it.
  if (!r.BackU32Le(&magic)) return Fail("invalid sign block size");
  if (checkMagic && magic != SignBlockMagic) return Fail("invalid magic number");
  uint32_t total = 0;
  if (!r.BackU32Le(&total)) return Fail("invalid sign block size");
  if (total > data.size()) return Fail(dataSizeMismatch(total, data.size()));
  // With 100 bytes of data and a total of 30, `front` is the first 70 bytes and `block` the last
  // 30.
  return TrailerSplit{data.first(data.size() - total), data.last(total)};
}

crypto::Digest SignedDigest(ByteView payload, const CertPart* cert, ByteView extraJSON, ByteView suffix) {
  crypto::Sha256Hasher h;
  h.Update(payload);
  return SignedDigestAfter(std::move(h), cert, extraJSON, suffix);
}

crypto::Digest SignedDigestAfter(crypto::Sha256Hasher h, const CertPart* cert, ByteView extraJSON, ByteView suffix) {
  // A certificate part that is present but empty still adds its four length bytes, so its digest
  // differs from that of a null `cert`. Changing the order or the length encoding would invalidate
  // existing signatures.
  if (cert != nullptr) {
    uint8_t len[4];
    StoreU32Le(len, cert->length);
    h.Update(cert->cert);
    h.Update(len);
  }
  h.Update(extraJSON);
  h.Update(suffix);
  return h.Finish();
}

std::string EncodeExtraConfig(const ExtraMap& extra) { return json::EncodeStringMap(extra); }

Status validateCertificateBlock(ByteView cert) {
  // Must come first: the magic is read at size - 4, which would wrap around for shorter input.
  if (cert.size() < kMinCertificateBlock) return fail("invalid certificate block size");
  if (LoadU32Le(cert.data() + cert.size() - 4) != CertificateBlockMagic) {
    return fail("invalid certificate block magic");
  }
  return {};
}

Bytes SignBlock::ToBytes() const {
  Bytes out;
  // The 24 fixed bytes are three 4-byte fields for the extra-config, signature and total lengths,
  // 4 for the magic and 8 for SignID.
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

Status SignBlock::FromBytes(ByteView b) {
  const size_t n = b.size();
  if (n < 4) return fail("invalid sign block size");
  auto split = SplitTrailer(b);
  if (!split) return Fail(split.error());
  // The total length has to equal the input size, so leading bytes are refused.
  if (!split->front.empty()) return Fail(dataSizeMismatch(split->block.size(), n));
  MagicNumber = SignBlockMagic;
  TotalLength = static_cast<uint32_t>(n);  // the stored total, so n fits in 32 bits

  // SplitTrailer has already read 8 bytes, so n - 8 can't wrap. The smallest accepted block has 25
  // bytes: 17 remain here, 9 after SignID, 5 after the signature length, 4 after a one-byte
  // signature and 0 after the extra-config length.
  ByteReader r(b.first(n - 8));  // in front of the total length and the magic
  if (!r.BackU64Le(&SignID)) return fail("invalid sign block size");

  uint32_t sig_len = 0;
  if (!r.BackU32Le(&sig_len)) return fail("invalid sign block size");
  LengthOfSign = sig_len;
  ByteView sig;
  if (sig_len == 0 || !r.BackBytes(sig_len, &sig)) return fail("invalid signature length");
  Signature.assign(sig.begin(), sig.end());

  uint32_t extra_len = 0;
  if (!r.BackU32Le(&extra_len)) return fail("invalid sign block size");
  ExtraConfigLength = extra_len;
  ByteView extra;
  if (!r.BackBytes(extra_len, &extra)) return fail("invalid extra config length");
  ExtraConfig.assign(extra.begin(), extra.end());

  // Reset before the early return, so that an object used for an earlier block doesn't keep its
  // certificate.
  Cert.clear();
  CertLength = 0;
  hasCertField = false;
  if (r.empty()) return {};

  // What remains must be exactly one certificate part reaching back to the
  // first byte of the block.
  uint32_t cert_len = 0;
  if (!r.BackU32Le(&cert_len) || cert_len != r.remaining()) return fail("invalid certificate length");
  // A stored length of 0 is accepted with nothing in front of it. hasCertField still becomes true,
  // so ToBytes writes the four zero bytes back.
  if (cert_len > 0) {
    if (auto st = validateCertificateBlock(r.rest()); !st) return st;
    Cert.assign(r.rest().begin(), r.rest().end());
  }
  CertLength = cert_len;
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
  // Summed in 64 bits, so lengths that would wrap can't match a 32-bit total. Two bytes of extra
  // config and a 256-byte signature give 2 + 256 + 24 = 282; a 100-byte certificate adds 104,
  // giving 386.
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
  // A block built here has either a non-empty certificate or no certificate part at all, never the
  // zero-length part that FromBytes accepts.
  blk.hasCertField = !blk.Cert.empty();
  // Lengths wrap modulo 2^32 like the fields that hold them.
  blk.TotalLength = blk.LengthOfSign + blk.ExtraConfigLength +
                    (blk.hasCertField ? blk.CertLength + kCertLengthSize + kBaseOverhead : kBaseOverhead);
  return blk;
}

Result<SignBlock> GenerateSignBlockWithCertificateBlock(uint64_t key_id, const ExtraMap* extra, ByteView cert,
                                                        const crypto::RsaPrivateKey& key, ByteView digest) {
  // Signing comes first, so a malformed certificate is reported only after the key has been used.
  auto sig = crypto::SignPkcs1v15Sha256Digest(key, digest);
  if (!sig) return Fail(sig.error());
  return BuildSignBlockWithCertificateBlock(key_id, extra, cert, *sig);
}

}  // namespace qarn::sign
