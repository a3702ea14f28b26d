#include "encrypt/artifact_reader.h"

#include <string>

#include "crypto/chacha20poly1305.h"
#include "crypto/rsa_oaep.h"
#include "encrypt/artifact_format.h"
#include "encrypt/key_wrapper.h"
#include "encrypt/rsa_oaep_key_wrapper.h"

namespace qarn::encrypt {
namespace {

Result<Bytes> openWithHeader(const ArtifactHeader& h, ByteView dek, ByteView salt, ByteView artifact) {
  if (dek.size() != kDEKSize) return Fail("invalid dek length");
  auto aead = crypto::ChaCha20Poly1305::New(dek);
  if (!aead) return Fail(aead.error());

  ByteReader r(artifact.subspan(h.plainPartLen));
  ByteView sealedHeader;
  if (!r.Bytes(kSealedHeaderLen, &sealedHeader)) return Fail("artifact truncated");
  auto body = openHeader(*aead, dek, salt, h.headerHash, sealedHeader);
  if (!body) return Fail(body.error());
  if (body->chunkSize == 0) return Fail("invalid chunk size");

  // The plaintext grows only by records that are present in full, so a
  // forged length cannot make it allocate more than the artifact holds.
  Bytes plain;
  plain.reserve(std::min<uint64_t>(body->plainLen, r.remaining()));
  auto opened = forEachChunk(Background(), body->plainLen, body->chunkSize, [&](const ChunkRange& c) -> Status {
    ByteView record;
    if (!r.Bytes(c.length + kTagLen, &record)) return Fail("artifact truncated");
    const size_t at = plain.size();
    plain.resize(at + c.length);
    std::span<uint8_t> out(plain.data() + at, c.length);
    if (!openUnit(*aead, dek, salt, h.headerHash, c.index, record, out)) {
      return Fail("chunk " + std::to_string(c.index) + " authentication failed");
    }
    return {};
  });
  if (!opened) {
    Wipe(plain);
    return Fail(opened.error());
  }
  if (!r.empty()) {
    Wipe(plain);
    return Fail("trailing data after artifact");
  }
  return plain;
}

}  // namespace

Result<ArtifactHeader> ParseArtifactHeader(ByteView artifact) {
  ByteReader r(artifact);
  uint32_t magic = 0, wlen = 0, bodyLen = 0;
  uint8_t format = 0;
  if (!r.U32Le(&magic)) return Fail("artifact truncated");
  if (magic != kArtifactMagic) return Fail("invalid artifact magic");
  ArtifactHeader h;
  if (!r.U8(&format) || !r.U32Le(&h.keyID) || !r.U32Le(&wlen)) return Fail("artifact truncated");
  if (format != kArtifactFormat) return Fail("unsupported artifact format");
  if (h.keyID == 0) return Fail("invalid key id");
  ByteView wrapped;
  if (!r.Bytes(wlen, &wrapped) || !r.U32Le(&bodyLen)) return Fail("artifact truncated");
  auto parsed = parseWrappedDEKBytes(wrapped);
  if (!parsed) return Fail("invalid wrapped key");
  h.wrapped = std::move(*parsed);
  if (bodyLen != kHeaderBodyLen) return Fail("invalid header body length");
  h.plainPartLen = kHeaderPlainFixedLen + wlen;
  h.headerHash = crypto::Sha256(artifact.first(h.plainPartLen));
  return h;
}

Result<Bytes> OpenArtifact(const crypto::RsaPrivateKey& kek, ByteView salt, ByteView artifact) {
  auto h = ParseArtifactHeader(artifact);
  if (!h) return Fail(h.error());
  auto hashNew = rsaOAEPWrapAlgToHashNew(h->wrapped.WrapAlg);
  if (!hashNew) return Fail(hashNew.error());
  auto dek = crypto::RsaOaepDecrypt(kek, (*hashNew)(), h->wrapped.Ct);
  if (!dek) return Fail("dek unwrap failed");
  return openWithHeader(*h, dek->view(), salt, artifact);
}

Result<Bytes> OpenArtifact(ByteView dek, ByteView salt, ByteView artifact) {
  auto h = ParseArtifactHeader(artifact);
  if (!h) return Fail(h.error());
  return openWithHeader(*h, dek, salt, artifact);
}

}  // namespace qarn::encrypt
