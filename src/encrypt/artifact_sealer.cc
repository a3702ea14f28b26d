#include "encrypt/artifact_sealer.h"

#include <algorithm>

#include "crypto/chacha20poly1305.h"
#include "encrypt/artifact_format.h"

namespace qarn::encrypt {

Result<size_t> DigestTee::Write(ByteView in) {
  auto n = out_.Write(in);
  if (!n) return n;
  hash_.Update(in.first(std::min(*n, in.size())));
  if (*n < in.size()) return Fail("short write");
  return in.size();
}

namespace {

struct HeaderParts {
  Bytes plain;
  crypto::Digest hash{};
  SealedHeader sealed;
};

// sealHeaderParts runs the header steps shared by both forms of sealing.
Result<HeaderParts> sealHeaderParts(crypto::ChaCha20Poly1305& aead, const SealParams& p) {
  HeaderParts h;
  h.plain = buildHeaderPlainPart(p.keyID, p.wrappedDEK);
  h.hash = crypto::Sha256(h.plain);
  auto sealed = sealHeader(aead, p.dek, p.salt, p.chunkSize, h.hash, static_cast<uint32_t>(p.plaintext.size()));
  if (!sealed) return Fail(sealed.error());
  h.sealed = *sealed;
  return h;
}

}  // namespace

Result<crypto::Digest> writeArtifact(const Context& ctx, Writer& out, const SealParams& p) {
  if (p.plaintext.size() > kMaxU32) return Fail("plain size too large");
  auto aead = crypto::ChaCha20Poly1305::New(p.dek);
  if (!aead) return Fail(aead.error());
  auto header = sealHeaderParts(*aead, p);
  if (!header) return Fail(header.error());

  DigestTee tee(out);
  for (ByteView part : {ByteView(header->plain), ByteView(header->sealed.ciphertext), ByteView(header->sealed.tag)}) {
    if (auto s = writeAll(tee, part); !s) return Fail(s.error());
  }
  if (auto s = encryptChunks(ctx, tee, *aead, p.dek, p.salt, header->hash, p.plaintext, p.chunkSize); !s) {
    return Fail(s.error());
  }
  return tee.Finish();
}

Result<SealedArtifact> sealArtifactBytes(const Context& ctx, const SealParams& p) {
  if (p.plaintext.size() > kMaxU32) return Fail("plain size too large");
  if (p.chunkSize == 0) return Fail("invalid chunk size");
  auto aead = crypto::ChaCha20Poly1305::New(p.dek);
  if (!aead) return Fail(aead.error());
  auto header = sealHeaderParts(*aead, p);
  if (!header) return Fail(header.error());

  SealedArtifact out;
  Bytes& buf = out.artifact;
  buf.reserve(artifactLength(p.wrappedDEK.size(), p.plaintext.size(), p.chunkSize));
  Append(buf, header->plain);
  Append(buf, header->sealed.ciphertext);
  Append(buf, header->sealed.tag);
  crypto::Sha256Hasher hash;
  hash.Update(buf);

  // Each record is sealed straight into its place; hashing it right away
  // reads it while it is still in cache.
  auto sealed = forEachChunk(ctx, p.plaintext.size(), p.chunkSize, [&](const ChunkRange& c) -> Status {
    const size_t at = buf.size();
    buf.resize(at + c.length + kTagLen);
    std::span<uint8_t> record(buf.data() + at, c.length + kTagLen);
    auto s = sealUnit(*aead, p.dek, p.salt, header->hash, c.index, p.plaintext.subspan(c.offset, c.length), record);
    if (s) hash.Update(record);
    return s;
  });
  if (!sealed) return Fail(sealed.error());
  out.digest = hash.Finish();
  return out;
}

}  // namespace qarn::encrypt
