/*
 * Checks RSA signatures made over data and stored in sign blocks. For signed data the trailing
 * block is split off and parsed and the length prefix checked before hashing; for a detached block
 * the code works out from the data itself which bytes were signed. Both ways meet in digestOver
 * and verifyDigest, so hash input is put together in one place.
 */
#include "worker/sign/verify.h"

#include "worker/crypto/pem.h"
#include "worker/crypto/rsa_public_key.h"
#include "worker/crypto/rsa_sign.h"
#include "worker/crypto/sha256.h"

namespace qarn::sign {
namespace {

// startsWithOwnLength mirrors the signer: such data keeps bytes 0..3 as its
// prefix instead of getting a new one.
bool startsWithOwnLength(ByteView data) { return data.size() >= 4 && LoadU32Le(data.data()) == data.size(); }

// digestOver hashes payload ‖ certificate part ‖ extra config of `block`.
crypto::Digest digestOver(const SignBlock& block, ByteView payload) {
  // A null pointer marks a block without the certificate field; a field that is present but empty
  // is still passed as a part.
  const CertPart cert{block.Cert, block.CertLength};
  return SignedDigest(payload, block.hasCertField ? &cert : nullptr, block.ExtraConfig);
}

Status verifyDigest(const crypto::RsaPublicKey& pub, const SignBlock& block, const crypto::Digest& digest) {
  return crypto::VerifyPkcs1v15Sha256Digest(pub.pkey.get(), digest, block.Signature);
}

}  // namespace

Result<crypto::RsaPublicKey> ParseRSAPublicKeyPEM(ByteView pem) {
  auto der = crypto::DecodeFirstPemBlock(pem);
  if (!der) return Fail("invalid public key pem");
  // A PKCS#1 failure is not reported, since the same bytes may be PKIX; the second parser decides
  // the error.
  if (auto key = crypto::ParseRsaPublicKeyPkcs1Der(der->view())) return std::move(*key);
  auto key = crypto::ParsePkixRsaPublicKeyDer(der->view());
  if (!key) {
    if (key.error().kind == ErrorKind::kWrongKeyType) return Fail(key.error());
    return Fail("invalid public key");
  }
  return std::move(*key);
}

Result<SignedDataParts> SplitSignedData(ByteView data) {
  if (!EndsInSignBlockMagic(data)) return Fail("invalid magic number");
  auto split = SplitTrailer(data);
  if (!split) return Fail(split.error());
  SignedDataParts parts;
  parts.blockBytes = split->block;
  parts.signedPart = split->front;
  if (auto st = parts.block.FromBytes(parts.blockBytes); !st) return Fail(st.error());
  if (parts.signedPart.size() < 4) return Fail("invalid data size");
  // The prefix counts the whole data, block included: 4 prefix bytes, 100 of payload and a 60-byte
  // block need 164, not 104.
  if (LoadU32Le(parts.signedPart.data()) != data.size()) return Fail("invalid length prefix");
  return parts;
}

Result<crypto::Digest> SignBlockDigest(const SignBlock& block, ByteView signedPart) {
  if (signedPart.size() < 4) return Fail("invalid data size");
  // The prefix is left out of the hash, so the signature does not cover it; SplitSignedData is
  // what compares its value.
  return digestOver(block, signedPart.subspan(4));
}

Status VerifySignBlock(const crypto::RsaPublicKey& pub, const SignBlock& block, ByteView signedPart) {
  auto digest = SignBlockDigest(block, signedPart);
  if (!digest) return Fail(digest.error());
  return verifyDigest(pub, block, *digest);
}

Result<SignBlock> VerifySignedData(const crypto::RsaPublicKey& pub, ByteView data) {
  auto parts = SplitSignedData(data);
  if (!parts) return Fail(parts.error());
  if (auto st = VerifySignBlock(pub, parts->block, parts->signedPart); !st) return Fail(st.error());
  return std::move(parts->block);
}

Result<SignBlock> VerifyDetachedSignBlock(const crypto::RsaPublicKey& pub, ByteView blockBytes, ByteView data) {
  SignBlock block;
  if (auto st = block.FromBytes(blockBytes); !st) return Fail(st.error());
  // Nine bytes starting 09 00 00 00 hash as the last five; starting 08 00 00 00, all nine are
  // hashed.
  ByteView payload = startsWithOwnLength(data) ? data.subspan(4) : data;
  if (auto st = verifyDigest(pub, block, digestOver(block, payload)); !st) return Fail(st.error());
  return block;
}

}  // namespace qarn::sign
