#include "worker/encrypt/artifact_format.h"

#include <algorithm>
#include <string_view>

#include "worker/crypto/hkdf.h"

namespace qarn::encrypt {
namespace {

constexpr std::string_view kNonceLabel = "chunk-nonce";

}  // namespace

std::array<uint8_t, 4> encodeU32LE(uint32_t v) {
  std::array<uint8_t, 4> out{};
  StoreU32Le(out.data(), v);
  return out;
}

void appendU32(Bytes& buf, uint32_t v) { AppendU32Le(buf, v); }

Bytes buildHeaderPlainPart(uint32_t keyID, ByteView wrappedDEK) {
  Bytes out;
  out.reserve(kHeaderPlainFixedLen + wrappedDEK.size());
  appendU32(out, kArtifactMagic);
  out.push_back(kArtifactFormat);
  appendU32(out, keyID);
  appendU32(out, static_cast<uint32_t>(wrappedDEK.size()));
  Append(out, wrappedDEK);
  appendU32(out, kHeaderBodyLen);
  return out;
}

Result<Nonce> deriveChunkNonce(ByteView dek, ByteView salt, uint32_t index) {
  std::array<uint8_t, kNonceLabel.size() + 4> info{};
  std::copy(kNonceLabel.begin(), kNonceLabel.end(), info.begin());
  StoreU32Le(info.data() + kNonceLabel.size(), index);
  Nonce nonce{};
  if (auto s = crypto::HkdfSha256(dek, salt, info, nonce); !s) return Fail(s.error());
  return nonce;
}

ChunkAAD chunkAAD(uint32_t index, const crypto::Digest& headerHash) {
  ChunkAAD aad{};
  StoreU32Le(aad.data(), index);
  std::copy(headerHash.begin(), headerHash.end(), aad.begin() + 4);
  return aad;
}

uint64_t chunkCount(uint64_t plainLen, uint32_t chunkSize) {
  return chunkSize == 0 ? 0 : (plainLen + chunkSize - 1) / chunkSize;
}

uint64_t artifactLength(uint64_t wrappedLen, uint64_t plainLen, uint32_t chunkSize) {
  return kHeaderPlainFixedLen + wrappedLen + kSealedHeaderLen + plainLen + kTagLen * chunkCount(plainLen, chunkSize);
}

Status sealUnit(crypto::ChaCha20Poly1305& aead, ByteView dek, ByteView salt, const crypto::Digest& headerHash,
                uint32_t index, ByteView plain, std::span<uint8_t> out) {
  auto nonce = deriveChunkNonce(dek, salt, index);
  if (!nonce) return Fail(nonce.error());
  const ChunkAAD aad = chunkAAD(index, headerHash);
  return aead.SealTo(*nonce, aad, plain, out);
}

Status openUnit(crypto::ChaCha20Poly1305& aead, ByteView dek, ByteView salt, const crypto::Digest& headerHash,
                uint32_t index, ByteView sealed, std::span<uint8_t> out) {
  auto nonce = deriveChunkNonce(dek, salt, index);
  if (!nonce) return Fail(nonce.error());
  const ChunkAAD aad = chunkAAD(index, headerHash);
  return aead.OpenTo(*nonce, aad, sealed, out);
}

Result<SealedHeader> sealHeader(crypto::ChaCha20Poly1305& aead, ByteView dek, ByteView salt,
                                uint32_t chunkSize, const crypto::Digest& headerHash, uint32_t plainLen) {
  std::array<uint8_t, kHeaderBodyLen> body{};
  StoreU32Le(body.data(), chunkSize);
  StoreU32Le(body.data() + 4, plainLen);
  std::array<uint8_t, kSealedHeaderLen> sealed{};
  if (auto s = sealUnit(aead, dek, salt, headerHash, 0, body, sealed); !s) return Fail(s.error());
  SealedHeader out;
  std::copy_n(sealed.begin(), kHeaderBodyLen, out.ciphertext.begin());
  std::copy_n(sealed.begin() + kHeaderBodyLen, kTagLen, out.tag.begin());
  return out;
}

Result<HeaderBody> openHeader(crypto::ChaCha20Poly1305& aead, ByteView dek, ByteView salt,
                              const crypto::Digest& headerHash, ByteView sealedHeader) {
  if (sealedHeader.size() != kSealedHeaderLen) return Fail("unexpected header tag length");
  std::array<uint8_t, kHeaderBodyLen> body{};
  if (!openUnit(aead, dek, salt, headerHash, 0, sealedHeader, body)) {
    return Fail("header authentication failed", ErrorKind::kAuthFailed);
  }
  return HeaderBody{LoadU32Le(body.data()), LoadU32Le(body.data() + 4)};
}

Status encryptChunks(const Context& ctx, Writer& out, crypto::ChaCha20Poly1305& aead, ByteView dek,
                     ByteView salt, const crypto::Digest& headerHash, ByteView plaintext, uint32_t chunkSize) {
  if (plaintext.empty()) return {};
  // One record buffer serves every chunk; it never holds plaintext.
  Bytes record(std::min<uint64_t>(chunkSize, plaintext.size()) + kTagLen);
  return forEachChunk(ctx, plaintext.size(), chunkSize, [&](const ChunkRange& c) -> Status {
    std::span<uint8_t> sealed(record.data(), c.length + kTagLen);
    if (auto s = sealUnit(aead, dek, salt, headerHash, c.index, plaintext.subspan(c.offset, c.length), sealed); !s) {
      return s;
    }
    if (auto s = WriteAll(out, sealed.first(c.length)); !s) return s;
    return WriteAll(out, sealed.subspan(c.length));
  });
}

}  // namespace qarn::encrypt
