#include "encrypt/artifact_reader.h"

#include <algorithm>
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

namespace {

// ReadUpTo appends up to `n` bytes of `r` to `out`, fewer only at the end of
// the stream. The buffer grows by what has arrived, never by the count asked
// for, so an untrusted length cannot make it allocate.
Status ReadUpTo(Reader& r, size_t n, Bytes& out) {
  uint8_t block[64 * 1024];
  while (n > 0) {
    auto got = r.Read(std::span<uint8_t>(block, std::min(n, sizeof block)));
    if (!got) return Fail(got.error());
    if (*got == 0) return {};
    out.insert(out.end(), block, block + *got);
    n -= *got;
  }
  return {};
}

// ReadFull fills `out` and reports whether it could before the stream ended.
Result<bool> ReadFull(Reader& r, std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    auto got = r.Read(out.subspan(filled));
    if (!got) return Fail(got.error());
    if (*got == 0) return false;
    filled += *got;
  }
  return true;
}

// readHeader reads the header plain part from the start of the stream.
Result<ArtifactHeader> readHeader(Reader& artifact) {
  // The header plain part: its fixed fields give the wrapped key's length,
  // the rest follows. ParseArtifactHeader sees exactly what it would see at
  // the start of the whole artifact, so it reports the same errors.
  Bytes head;
  if (auto st = ReadUpTo(artifact, kWrappedOffset, head); !st) return Fail(st.error());
  if (head.size() == kWrappedOffset) {
    // Fields before the wrapped key that are already wrong fail now, before
    // anything more is read.
    if (auto early = ParseArtifactHeader(head); !early && early.error().message != "artifact truncated") {
      return Fail(early.error());
    }
    const uint32_t wlen = LoadU32Le(head.data() + kWrappedOffset - 4);
    if (auto st = ReadUpTo(artifact, size_t{wlen} + 4, head); !st) return Fail(st.error());
  }
  return ParseArtifactHeader(head);
}

// openRecords reads the rest of the artifact after its header plain part.
Status openRecords(Reader& artifact, Writer& plainOut, ByteView salt, const ArtifactHeader& hdr, ByteView dek) {
  const ArtifactHeader* h = &hdr;
  if (dek.size() != kDEKSize) return Fail("invalid dek length");
  auto aead = crypto::ChaCha20Poly1305::New(dek);
  if (!aead) return Fail(aead.error());

  uint8_t sealedHeader[kSealedHeaderLen];
  auto full = ReadFull(artifact, sealedHeader);
  if (!full) return Fail(full.error());
  if (!*full) return Fail("artifact truncated");
  auto body = openHeader(*aead, dek, salt, h->headerHash, sealedHeader);
  if (!body) return Fail(body.error());
  if (body->chunkSize == 0) return Fail("invalid chunk size");

  // One record and one chunk of plaintext, sized by the chunk size the
  // header tag has just authenticated.
  Bytes record, plain;
  auto opened = forEachChunk(Background(), body->plainLen, body->chunkSize, [&](const ChunkRange& c) -> Status {
    if (record.size() < c.length + kTagLen) {
      record.resize(c.length + kTagLen);
      plain.resize(c.length);
    }
    std::span<uint8_t> rec(record.data(), c.length + kTagLen);
    auto got = ReadFull(artifact, rec);
    if (!got) return Fail(got.error());
    if (!*got) return Fail("artifact truncated");
    std::span<uint8_t> out(plain.data(), c.length);
    if (!openUnit(*aead, dek, salt, h->headerHash, c.index, rec, out)) {
      return Fail("chunk " + std::to_string(c.index) + " authentication failed");
    }
    return WriteAll(plainOut, out);
  });
  Wipe(plain);
  if (!opened) return opened;
  uint8_t probe[1];
  auto extra = artifact.Read(probe);
  if (!extra) return Fail(extra.error());
  if (*extra != 0) return Fail("trailing data after artifact");
  return {};
}

}  // namespace

Status OpenArtifactTo(const crypto::RsaPrivateKey& kek, ByteView salt, Reader& artifact, Writer& plainOut) {
  auto h = readHeader(artifact);
  if (!h) return Fail(h.error());
  auto hashNew = rsaOAEPWrapAlgToHashNew(h->wrapped.WrapAlg);
  if (!hashNew) return Fail(hashNew.error());
  auto dek = crypto::RsaOaepDecrypt(kek, (*hashNew)(), h->wrapped.Ct);
  if (!dek) return Fail("dek unwrap failed");
  return openRecords(artifact, plainOut, salt, *h, dek->view());
}

Status OpenArtifactTo(ByteView dek, ByteView salt, Reader& artifact, Writer& plainOut) {
  auto h = readHeader(artifact);
  if (!h) return Fail(h.error());
  return openRecords(artifact, plainOut, salt, *h, dek);
}

}  // namespace qarn::encrypt
