// Stateless helpers for bundles and other length-prefixed data: recognition,
// the digest a sign block signs, appending and cutting off a block, and the
// output path of a signed file.
//
// Signed data starts with a u32 little-endian length prefix that counts the
// whole data, sign block included. The prefix changes when a block is
// appended, so every digest here skips bytes 0..3.
#pragma once

#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "worker/crypto/sha256.h"
#include "worker/sign/signblock.h"

namespace qarn::sign {

// CalculateHashWithExtraSuffix returns SHA-256(data[4..] ‖ json(extra) ‖
// suffix), where json(extra) is empty when `extra` is nullptr. Data shorter
// than 4 bytes fails with "invalid data size".
Result<crypto::Digest> CalculateHashWithExtraSuffix(ByteView data, const ExtraMap* extra, ByteView suffix);

// CalculateHash is CalculateHashWithExtraSuffix with an empty suffix.
Result<crypto::Digest> CalculateHash(ByteView data, const ExtraMap* extra);

// CalculateHashForSignBlock returns the digest a sign block signs:
// SHA-256(data[4..] ‖ cert ‖ u32le(|cert|) ‖ json(extra)) with a certificate
// block, and CalculateHash(data, extra) without one. The certificate part is
// hashed exactly as it stands in the block. Fails with "invalid data size"
// for data shorter than 4 bytes.
Result<crypto::Digest> CalculateHashForSignBlock(ByteView data, const ExtraMap* extra, ByteView cert);

// CalculateHashForSignBlockAfter is CalculateHashForSignBlock for data whose
// bytes after the prefix `payloadState` has already taken in.
crypto::Digest CalculateHashForSignBlockAfter(crypto::Sha256Hasher payloadState, const ExtraMap* extra, ByteView cert);

// AppendSignBlock returns a new buffer: a fresh length prefix, data[4..] and
// the block. Fails with "invalid data size" for data shorter than 4 bytes.
Result<Bytes> AppendSignBlock(ByteView data, ByteView block);

// AppendSignBlockInPlace is AppendSignBlock in the data's own buffer.
Status AppendSignBlockInPlace(Bytes& data, ByteView block);

// EraseSignBlock cuts the trailing block off `data` in place, using only the
// block's stored total length: it rewrites bytes 0..3 with the shortened
// length and returns a view of the caller's storage. Fails with "invalid data
// size" for 8 bytes or fewer and "invalid sign block size" when the stored
// total length is 0 or larger than the data; `data` is untouched on failure.
Result<std::span<uint8_t>> EraseSignBlock(std::span<uint8_t> data);

// IsSignedBundle: at least 12 bytes ending in the sign-block magic. The block
// itself is not parsed.
bool IsSignedBundle(ByteView data);
// IsQuickBinary / IsKeritBinary: at least 8 bytes with the kind's tag in
// bytes 4..7. IsValidBundle: either of them.
bool IsQuickBinary(ByteView data);
bool IsKeritBinary(ByteView data);
bool IsValidBundle(ByteView data);

// SignedOutputPath puts "_signed" in front of the extension of the last path
// element: out/app.bundle → out/app_signed.bundle, noext → noext_signed,
// .hidden → _signed.hidden. The directory part is cleaned.
std::string SignedOutputPath(const std::string& path);

}  // namespace qarn::sign
