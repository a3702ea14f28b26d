#include "worker/encrypt/artifact_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "worker/crypto/chacha20poly1305.h"
#include "worker/crypto/rsa_oaep.h"
#include "worker/encrypt/artifact_format.h"
#include "worker/encrypt/key_wrapper.h"
#include "worker/encrypt/rsa_oaep_key_wrapper.h"

namespace qarn::encrypt {
namespace {

Error chunkFailed(uint64_t index) {
  return Error("chunk " + std::to_string(index) + " authentication failed", ErrorKind::kAuthFailed);
}

Error unwrapFailed() { return Error("dek unwrap failed", ErrorKind::kAuthFailed); }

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
    if (!openUnit(*aead, dek, salt, h.headerHash, c.index, record, out)) return Fail(chunkFailed(c.index));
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
  if (!dek) return Fail(unwrapFailed());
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

// readSealedHeader reads the sealed header that follows the plain part and
// opens it.
Result<HeaderBody> readSealedHeader(Reader& artifact, crypto::ChaCha20Poly1305& aead, ByteView dek, ByteView salt,
                                    const ArtifactHeader& h) {
  uint8_t sealedHeader[kSealedHeaderLen];
  auto full = ReadFull(artifact, sealedHeader);
  if (!full) return Fail(full.error());
  if (!*full) return Fail("artifact truncated");
  auto body = openHeader(aead, dek, salt, h.headerHash, sealedHeader);
  if (!body) return Fail(body.error());
  if (body->chunkSize == 0) return Fail("invalid chunk size");
  return body;
}

// openRecords reads the chunk records after the sealed header, writing each
// as it opens, and checks the end of the artifact.
Status openRecords(Reader& artifact, Writer& plainOut, crypto::ChaCha20Poly1305& aead, ByteView dek, ByteView salt,
                   const ArtifactHeader& h, const HeaderBody& body) {
  // One record and one chunk of plaintext, sized by the chunk size the
  // header tag has just authenticated.
  Bytes record, plain;
  auto opened = forEachChunk(Background(), body.plainLen, body.chunkSize, [&](const ChunkRange& c) -> Status {
    if (record.size() < c.length + kTagLen) {
      record.resize(c.length + kTagLen);
      plain.resize(c.length);
    }
    std::span<uint8_t> rec(record.data(), c.length + kTagLen);
    auto got = ReadFull(artifact, rec);
    if (!got) return Fail(got.error());
    if (!*got) return Fail("artifact truncated");
    std::span<uint8_t> out(plain.data(), c.length);
    if (!openUnit(aead, dek, salt, h.headerHash, c.index, rec, out)) return Fail(chunkFailed(c.index));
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

// unwrapDEK opens the wrapped key of `h` with `kek`.
Result<SecretBytes> unwrapDEK(const crypto::RsaPrivateKey& kek, const ArtifactHeader& h) {
  auto hashNew = rsaOAEPWrapAlgToHashNew(h.wrapped.WrapAlg);
  if (!hashNew) return Fail(hashNew.error());
  auto dek = crypto::RsaOaepDecrypt(kek, (*hashNew)(), h.wrapped.Ct);
  if (!dek) return Fail(unwrapFailed());
  return std::move(*dek);
}

// Records are opened in parallel up to this chunk size (each thread holds
// one record).
constexpr uint64_t kMaxParallelChunk = 4u << 20;

}  // namespace

Status OpenArtifactTo(const crypto::RsaPrivateKey& kek, ByteView salt, Reader& artifact, Writer& plainOut,
                      OpenStage* stage) {
  OpenStage ignored;
  OpenStage& at = stage ? *stage : ignored;
  at = OpenStage::kHeader;
  auto h = readHeader(artifact);
  if (!h) return Fail(h.error());
  at = OpenStage::kKey;
  auto dek = unwrapDEK(kek, *h);
  if (!dek) return Fail(dek.error());
  at = OpenStage::kSealedHeader;
  if (dek->size() != kDEKSize) return Fail("invalid dek length");
  auto aead = crypto::ChaCha20Poly1305::New(dek->view());
  if (!aead) return Fail(aead.error());
  auto body = readSealedHeader(artifact, *aead, dek->view(), salt, *h);
  if (!body) return Fail(body.error());
  at = OpenStage::kRecords;
  if (auto st = openRecords(artifact, plainOut, *aead, dek->view(), salt, *h, *body); !st) return st;
  at = OpenStage::kDone;
  return {};
}

Status OpenArtifactTo(ByteView dek, ByteView salt, Reader& artifact, Writer& plainOut) {
  auto h = readHeader(artifact);
  if (!h) return Fail(h.error());
  if (dek.size() != kDEKSize) return Fail("invalid dek length");
  auto aead = crypto::ChaCha20Poly1305::New(dek);
  if (!aead) return Fail(aead.error());
  auto body = readSealedHeader(artifact, *aead, dek, salt, *h);
  if (!body) return Fail(body.error());
  return openRecords(artifact, plainOut, *aead, dek, salt, *h, *body);
}

Status OpenArtifactFile(const crypto::RsaPrivateKey& kek, ByteView salt, platform::FileReader& artifact,
                        uint64_t size, platform::FileReplacer& plainOut, platform::WorkerPool& pool,
                        OpenStage* stage, uint64_t window) {
  OpenStage ignored;
  OpenStage& at = stage ? *stage : ignored;
  at = OpenStage::kHeader;
  platform::FileReader& in = artifact;
  auto h = readHeader(in);
  if (!h) return Fail(h.error());
  at = OpenStage::kKey;
  auto dekSecret = unwrapDEK(kek, *h);
  if (!dekSecret) return Fail(dekSecret.error());
  const ByteView dek = dekSecret->view();
  at = OpenStage::kSealedHeader;
  if (dek.size() != kDEKSize) return Fail("invalid dek length");
  auto aead = crypto::ChaCha20Poly1305::New(dek);
  if (!aead) return Fail(aead.error());
  auto body = readSealedHeader(in, *aead, dek, salt, *h);
  if (!body) return Fail(body.error());
  at = OpenStage::kRecords;

  const uint64_t P = body->plainLen, C = body->chunkSize;
  const uint64_t records = h->plainPartLen + kSealedHeaderLen;
  const uint64_t n = chunkCount(P, body->chunkSize);
  // Only an artifact of exactly the size its header gives is opened out of
  // order: a short or long one fails, and record by record it fails with
  // the error, and at the place, a reader in order meets first.
  const bool parallel = pool.size() > 1 && P > 0 && C <= kMaxParallelChunk && size == records + P + kTagLen * n &&
                        plainOut.Presize(P).has_value();
  if (!parallel) {
    if (auto st = openRecords(in, plainOut, *aead, dek, salt, *h, *body); !st) return st;
    at = OpenStage::kDone;
    return {};
  }

  std::vector<crypto::ChaCha20Poly1305> aeads;
  std::vector<Bytes> buffers(pool.size());
  for (unsigned w = 0; w < pool.size(); ++w) {
    auto a = crypto::ChaCha20Poly1305::New(dek);
    if (!a) return Fail(a.error());
    aeads.push_back(std::move(*a));
  }
  const uint64_t perWindow = std::max<uint64_t>(1, window / C);
  for (uint64_t first = 1; first <= n; first += perWindow) {
    const uint64_t last = std::min(n, first + perWindow - 1);
    const uint64_t from = (first - 1) * C, to = std::min(P, last * C);
    auto map = plainOut.MapRange(from, static_cast<size_t>(to - from));
    if (!map) return Fail(map.error());
    std::vector<std::optional<Error>> errors(static_cast<size_t>(last - first + 1));
    pool.Run(errors.size(), [&](unsigned w, size_t k) {
      const uint64_t i = first + k, off = (i - 1) * C;
      const size_t len = static_cast<size_t>(std::min(C, P - off));
      Bytes& buf = buffers[w];
      if (buf.size() < len + kTagLen) buf.resize(static_cast<size_t>(std::min(C, P)) + kTagLen);
      std::span<uint8_t> rec(buf.data(), len + kTagLen);
      auto got = artifact.ReadAt(records + (i - 1) * (C + kTagLen), rec);
      if (!got) {
        errors[k] = got.error();
      } else if (*got != rec.size()) {
        errors[k] = Error("artifact truncated");  // the file shrank meanwhile
      } else if (!openUnit(aeads[w], dek, salt, h->headerHash, static_cast<uint32_t>(i), rec,
                           map->bytes().subspan(static_cast<size_t>(off - from), len))) {
        errors[k] = chunkFailed(i);
      }
    });
    for (auto& e : errors) {
      if (e) return Fail(std::move(*e));
    }
  }
  uint8_t probe[1];
  auto extra = artifact.ReadAt(size, probe);
  if (!extra) return Fail(extra.error());
  if (*extra != 0) return Fail("trailing data after artifact");
  at = OpenStage::kDone;
  return {};
}

}  // namespace qarn::encrypt
