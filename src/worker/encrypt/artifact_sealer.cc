#include "worker/encrypt/artifact_sealer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "worker/crypto/chacha20poly1305.h"
#include "worker/encrypt/artifact_format.h"

namespace qarn::encrypt {

Result<size_t> DigestTee::Write(ByteView in) {
  if (auto s = WriteAll(out_, in); !s) return Fail(s.error());
  hash_.Update(in);
  return in.size();
}

namespace {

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
  auto sealed = sealHeader(aead, p.dek, p.salt, p.chunkSize, h.hash, static_cast<uint32_t>(plainSize));
  if (!sealed) return Fail(sealed.error());
  h.sealed = *sealed;
  return h;
}

// readFull fills `out` from the reader unless the reader ends first; it
// returns how many bytes it filled.
Result<size_t> readFull(Reader& r, std::span<uint8_t> out) {
  size_t filled = 0;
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
  uint8_t probe[1];
  auto extra = plain.Read(probe);
  if (!extra) return Fail(extra.error());
  if (*extra != 0) return Fail(std::string(kSizeChanged));
  return {};
}

namespace {

// Chunks are sealed in parallel up to this size.
constexpr uint64_t kMaxParallelChunk = 4u << 20;

}  // namespace

Status writeArtifactFile(const Context& ctx, platform::FileReplacer& out, const SealParams& p,
                         platform::FileReader& plain, uint64_t plainSize, platform::WorkerPool& pool,
                         uint64_t window) {
  if (plainSize > kMaxU32) return Fail("plain size too large");
  const uint64_t total = artifactLength(p.wrappedDEK.size(), plainSize, p.chunkSize);
  if (pool.size() == 1 || plainSize == 0 || p.chunkSize == 0 || p.chunkSize > kMaxParallelChunk ||
      !out.Presize(total)) {
    return writeArtifactFrom(ctx, out, p, plain, plainSize);
  }
  auto aead = crypto::ChaCha20Poly1305::New(p.dek);
  if (!aead) return Fail(aead.error());
  auto header = sealHeaderParts(*aead, p, plainSize);
  if (!header) return Fail(header.error());
  const uint64_t records = header->plain.size() + kSealedHeaderLen;
  {
    auto map = out.MapRange(0, static_cast<size_t>(records));
    if (!map) return Fail(map.error());
    uint8_t* at = map->bytes().data();
    at = std::copy(header->plain.begin(), header->plain.end(), at);
    at = std::copy(header->sealed.ciphertext.begin(), header->sealed.ciphertext.end(), at);
    std::copy(header->sealed.tag.begin(), header->sealed.tag.end(), at);
  }
  std::vector<crypto::ChaCha20Poly1305> aeads;
  for (unsigned w = 0; w < pool.size(); ++w) {
    auto a = crypto::ChaCha20Poly1305::New(p.dek);
    if (!a) return Fail(a.error());
    aeads.push_back(std::move(*a));
  }
  const uint64_t C = p.chunkSize, P = plainSize;
  const uint64_t n = chunkCount(P, p.chunkSize);
  const uint64_t perWindow = std::max<uint64_t>(1, window / (C + kTagLen));
  for (uint64_t first = 1; first <= n; first += perWindow) {
    if (auto err = ctx.Err()) return Fail(*err);
    const uint64_t last = std::min(n, first + perWindow - 1);
    const uint64_t from = records + (first - 1) * (C + kTagLen);
    const uint64_t to = records + std::min(P, last * C) + last * kTagLen;
    auto map = out.MapRange(from, static_cast<size_t>(to - from));
    if (!map) return Fail(map.error());
    std::vector<std::optional<Error>> errors(static_cast<size_t>(last - first + 1));
    pool.Run(errors.size(), [&](unsigned w, size_t k) {
      const uint64_t i = first + k, off = (i - 1) * C;
      const size_t len = static_cast<size_t>(std::min(C, P - off));
      std::span<uint8_t> rec = map->bytes().subspan(static_cast<size_t>(records + (i - 1) * (C + kTagLen) - from),
                                                    len + kTagLen);
      // The chunk goes where its record belongs and is sealed in place.
      auto got = plain.ReadAt(off, rec.first(len));
      if (!got) {
        errors[k] = got.error();
      } else if (*got != len) {
        errors[k] = Error(std::string(kSizeChanged));
      } else if (auto s = sealUnit(aeads[w], p.dek, p.salt, header->hash, static_cast<uint32_t>(i), rec.first(len),
                                   rec);
                 !s) {
        errors[k] = s.error();
      }
    });
    for (auto& e : errors) {
      if (e) return Fail(std::move(*e));
    }
  }
  uint8_t probe[1];
  auto extra = plain.ReadAt(P, probe);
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
