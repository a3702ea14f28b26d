/*
 * Seals a plaintext into an artifact: the header plain part, the sealed header's ciphertext and
 * tag, then one record per chunk. The hash of the plain part feeds the sealing of the header and
 * of each chunk, so it is computed first. writeArtifactFrom streams from a Reader and returns no
 * digest, writeArtifact hashes what it writes through a DigestTee, and sealArtifactBytes builds
 * everything in memory. When either writing form fails, part of the artifact may already be in the
 * writer.
 */
#include "encrypt/artifact_sealer.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "crypto/chacha20poly1305.h"
#include "encrypt/artifact_format.h"

namespace qarn::encrypt {

// Hashes only after the inner writer has accepted all of the bytes, so a failed or short write
// never enters the digest.
Result<size_t> DigestTee::Write(ByteView in) {
  if (auto s = WriteAll(out_, in); !s) return Fail(s.error());
  hash_.Update(in);
  return in.size();
}

namespace {

// The header pieces in writing order are plain, then sealed; hash covers plain alone and is kept
// for sealing the chunks.
struct HeaderParts {
  Bytes plain;
  crypto::Digest hash{};
  SealedHeader sealed;
};

// sealHeaderParts runs the header steps shared by both forms of sealing.
Result<HeaderParts> sealHeaderParts(crypto::ChaCha20Poly1305& aead, const SealParams& p, uint64_t plainSize) {
  HeaderParts h;
  h.plain = buildHeaderPlainPart(p.keyID, p.wrappedDEK);
  h.hash = crypto::Sha256(h.plain);
  // The cast narrows plainSize, so callers must reject sizes above kMaxU32 first, as all three
  // here do.
  auto sealed = sealHeader(aead, p.dek, p.salt, p.chunkSize, h.hash, static_cast<uint32_t>(plainSize));
  if (!sealed) return Fail(sealed.error());
  h.sealed = *sealed;
  return h;
}

// readFull fills `out` from the reader unless the reader ends first; it
// returns how many bytes it filled.
Result<size_t> readFull(Reader& r, std::span<uint8_t> out) {
  size_t filled = 0;
  // A Reader may return fewer bytes than asked before its end, so one Read is not enough; only 0
  // means the end.
  while (filled < out.size()) {
    auto n = r.Read(out.subspan(filled));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

constexpr std::string_view kSizeChanged = "plaintext changed size while reading";

}  // namespace

// plainSize is sealed into the header before any plaintext is read, so the reader must deliver
// exactly that many bytes; fewer or more fails with kSizeChanged.
Status writeArtifactFrom(const Context& ctx, Writer& out, const SealParams& p, Reader& plain, uint64_t plainSize) {
  if (plainSize > kMaxU32) return Fail("plain size too large");
  auto aead = crypto::ChaCha20Poly1305::New(p.dek);
  if (!aead) return Fail(aead.error());
  auto header = sealHeaderParts(*aead, p, plainSize);
  if (!header) return Fail(header.error());
  for (ByteView part : {ByteView(header->plain), ByteView(header->sealed.ciphertext), ByteView(header->sealed.tag)}) {
    if (auto s = WriteAll(out, part); !s) return s;
  }
  // One chunk of plaintext and one record, reused: the file is never held.
  const size_t bufferSize = static_cast<size_t>(std::min<uint64_t>(p.chunkSize, plainSize));
  // Sized by the smaller value: with a chunkSize of 65536 and 100 bytes of plaintext this is 100
  // bytes. A shorter last chunk uses only the front of both buffers.
  Bytes chunk(bufferSize);
  Bytes record(bufferSize + kTagLen);
  auto sealed = forEachChunk(ctx, plainSize, p.chunkSize, [&](const ChunkRange& c) -> Status {
    std::span<uint8_t> in(chunk.data(), c.length);
    auto n = readFull(plain, in);
    if (!n) return Fail(n.error());
    if (*n != c.length) return Fail(std::string(kSizeChanged));
    std::span<uint8_t> rec(record.data(), c.length + kTagLen);
    if (auto s = sealUnit(*aead, p.dek, p.salt, header->hash, c.index, in, rec); !s) return s;
    return WriteAll(out, rec);
  });
  if (!sealed) return sealed;
  // The announced bytes are all read by now, so one further byte means the source grew. The
  // records are already written when this error is returned.
  uint8_t probe[1];
  auto extra = plain.Read(probe);
  if (!extra) return Fail(extra.error());
  if (*extra != 0) return Fail(std::string(kSizeChanged));
  return {};
}

Result<crypto::Digest> writeArtifact(const Context& ctx, Writer& out, const SealParams& p) {
  if (p.plaintext.size() > kMaxU32) return Fail("plain size too large");
  auto aead = crypto::ChaCha20Poly1305::New(p.dek);
  if (!aead) return Fail(aead.error());
  auto header = sealHeaderParts(*aead, p, p.plaintext.size());
  if (!header) return Fail(header.error());

  DigestTee tee(out);
  for (ByteView part : {ByteView(header->plain), ByteView(header->sealed.ciphertext), ByteView(header->sealed.tag)}) {
    if (auto s = WriteAll(tee, part); !s) return Fail(s.error());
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
  auto header = sealHeaderParts(*aead, p, p.plaintext.size());
  if (!header) return Fail(header.error());

  SealedArtifact out;
  Bytes& buf = out.artifact;
  // Reserving the total length spares the per-record resize from copying what is already sealed.
  buf.reserve(artifactLength(p.wrappedDEK.size(), p.plaintext.size(), p.chunkSize));
  Append(buf, header->plain);
  Append(buf, header->sealed.ciphertext);
  Append(buf, header->sealed.tag);
  crypto::Sha256Hasher hash;
  // Only the header parts are in buf at this point; the records join the hash one at a time below.
  hash.Update(buf);

  // Each record is sealed straight into its place; hashing it right away
  // reads it while it is still in cache.
  auto sealed = forEachChunk(ctx, p.plaintext.size(), p.chunkSize, [&](const ChunkRange& c) -> Status {
    const size_t at = buf.size();
    buf.resize(at + c.length + kTagLen);
    // Taken after the resize, which would invalidate an earlier pointer if it moved the buffer.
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
