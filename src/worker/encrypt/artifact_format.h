// The encrypted artifact layout and the sealing rules shared by the writer
// (Encryptor) and the reader (OpenArtifact):
//
//   magic u32 | format u8 = 0 | key id u32 | W u32 | wrapped DEK (W bytes) | 8 u32
//   sealed header: 8-byte ciphertext of (chunk size u32, plaintext length u32) + 16-byte tag
//   chunk records 1..N: ciphertext of up to C plaintext bytes + 16-byte tag
//
// All integers are u32 little-endian. The header plain part is everything
// before the sealed header; its SHA-256 (the header hash) is bound into the
// additional data of every sealed unit, so the key id and wrapped key cannot
// be swapped without every tag failing. Each unit's nonce is derived from the
// DEK, the salt and the unit's index (0 for the header, i for chunk i), so
// chunks seal and open independently.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"
#include "common/io.h"
#include "worker/crypto/chacha20poly1305.h"
#include "worker/crypto/sha256.h"

namespace qarn::encrypt {

inline constexpr uint32_t kArtifactMagic = 0xA51C2F90;
inline constexpr uint8_t kArtifactFormat = 0x00;
inline constexpr uint32_t kHeaderBodyLen = 8;
inline constexpr size_t kKeyIDOffset = 5;
inline constexpr size_t kWrappedLenOffset = 9;
inline constexpr size_t kWrappedOffset = 13;
// Header plain part length is kWrappedOffset + W + 4 (the header body length).
inline constexpr size_t kHeaderPlainFixedLen = kWrappedOffset + 4;
inline constexpr size_t kTagLen = crypto::ChaCha20Poly1305::kTagSize;
inline constexpr size_t kSealedHeaderLen = kHeaderBodyLen + kTagLen;
inline constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;

using Nonce = std::array<uint8_t, crypto::ChaCha20Poly1305::kNonceSize>;
using ChunkAAD = std::array<uint8_t, 36>;

// encodeU32LE returns the 4 little-endian bytes of v.
std::array<uint8_t, 4> encodeU32LE(uint32_t v);
// appendU32 appends the 4 little-endian bytes of v to buf.
void appendU32(Bytes& buf, uint32_t v);

// buildHeaderPlainPart returns magic, format byte, key id, W, the serialized
// wrapped DEK and the header body length: 17 + W bytes.
Bytes buildHeaderPlainPart(uint32_t keyID, ByteView wrappedDEK);

// deriveChunkNonce returns the first 12 bytes of HKDF-SHA-256(ikm = dek,
// salt, info = "chunk-nonce" || index u32 LE). A derivation error is returned.
Result<Nonce> deriveChunkNonce(ByteView dek, ByteView salt, uint32_t index);

// chunkAAD returns index u32 LE followed by the 32-byte header hash.
ChunkAAD chunkAAD(uint32_t index, const crypto::Digest& headerHash);

// chunkCount is N = ceil(P / C); artifactLength is 41 + W + P + 16 N.
uint64_t chunkCount(uint64_t plainLen, uint32_t chunkSize);
uint64_t artifactLength(uint64_t wrappedLen, uint64_t plainLen, uint32_t chunkSize);

// ChunkRange is the plaintext range of chunk record `index`.
struct ChunkRange {
  uint32_t index = 0;
  uint64_t offset = 0;
  size_t length = 0;
};

// forEachChunk calls fn(ChunkRange) -> Status for records 1..N in order,
// checking `ctx` before each, and stops at the first error.
template <typename Fn>
Status forEachChunk(const Context& ctx, uint64_t plainLen, uint32_t chunkSize, Fn&& fn) {
  if (plainLen > 0 && chunkSize == 0) return Fail("invalid chunk size");
  ChunkRange r;
  r.index = 1;
  while (r.offset < plainLen) {
    if (auto err = ctx.Err()) return Fail(*err);
    r.length = static_cast<size_t>(std::min<uint64_t>(chunkSize, plainLen - r.offset));
    if (auto s = fn(static_cast<const ChunkRange&>(r)); !s) return s;
    r.offset += r.length;
    ++r.index;
  }
  return {};
}

struct SealedHeader {
  std::array<uint8_t, kHeaderBodyLen> ciphertext{};
  std::array<uint8_t, kTagLen> tag{};
};

// sealHeader seals (chunk size, plaintext length) under index 0.
// `aead` is keyed with `dek`; dek and salt are needed again for the nonce.
Result<SealedHeader> sealHeader(crypto::ChaCha20Poly1305& aead, ByteView dek, ByteView salt,
                                uint32_t chunkSize, const crypto::Digest& headerHash, uint32_t plainLen);

struct HeaderBody {
  uint32_t chunkSize = 0;
  uint32_t plainLen = 0;
};

// openHeader authenticates and decodes the 24-byte sealed header; a tag that
// does not verify is "header authentication failed".
Result<HeaderBody> openHeader(crypto::ChaCha20Poly1305& aead, ByteView dek, ByteView salt,
                              const crypto::Digest& headerHash, ByteView sealedHeader);

// sealUnit seals `plain` as unit `index` into `out` (plain.size() + 16 bytes:
// ciphertext then tag). openUnit is its inverse; on a bad tag `out` is wiped
// and the AEAD's authentication error is returned.
Status sealUnit(crypto::ChaCha20Poly1305& aead, ByteView dek, ByteView salt, const crypto::Digest& headerHash,
                uint32_t index, ByteView plain, std::span<uint8_t> out);
Status openUnit(crypto::ChaCha20Poly1305& aead, ByteView dek, ByteView salt, const crypto::Digest& headerHash,
                uint32_t index, ByteView sealed, std::span<uint8_t> out);

// encryptChunks seals `plaintext` in chunks of `chunkSize` as records 1..N and
// writes each record's ciphertext and then its tag. Cancellation is checked
// before every chunk. On failure the records already written stay written.
Status encryptChunks(const Context& ctx, Writer& out, crypto::ChaCha20Poly1305& aead, ByteView dek,
                     ByteView salt, const crypto::Digest& headerHash, ByteView plaintext, uint32_t chunkSize);

}  // namespace qarn::encrypt
