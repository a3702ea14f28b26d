// SignBlock: the trailer appended to signed data. Every field is followed by
// its length and the block ends with its total length and a magic number, so
// a reader parses it from the end of the data backwards:
//
//   [Cert ‖ u32 CertLength]  (only when a certificate part is present)
//   ExtraConfig ‖ u32 ExtraConfigLength
//   Signature ‖ u32 LengthOfSign
//   u64 SignID ‖ u32 TotalLength ‖ u32 MagicNumber (99 00 4B 3A)
//
// All integers are little-endian.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "worker/crypto/ossl.h"
#include "worker/crypto/sha256.h"

namespace qarn::sign {

inline constexpr uint32_t SignBlockMagic = 0x3A4B0099;
inline constexpr uint32_t CertificateBlockMagic = 0x8B1AD0FC;

// EndsInSignBlockMagic: the last four bytes of `data` are SignBlockMagic.
bool EndsInSignBlockMagic(ByteView data);

// TrailerSplit is data cut where its trailing sign block begins.
struct TrailerSplit {
  ByteView front;  // the bytes before the block
  ByteView block;  // the last `total` bytes, as the block's total length says
};

// SplitTrailer locates the sign block at the end of `data` by reading from
// the end: the magic ("invalid sign block size" for fewer than 4 bytes,
// "invalid magic number" when it is wrong; both skipped with
// `checkMagic` false), then the block's total length ("invalid sign block
// size" for fewer than 8 bytes), which must not exceed the data ("invalid
// data size, expect T, got N"). A total of 0 gives an empty block; the
// block's own fields are not looked at.
Result<TrailerSplit> SplitTrailer(ByteView data, bool checkMagic = true);

// CertPart is a certificate block and the length stored after it.
struct CertPart {
  ByteView cert;
  uint32_t length = 0;
};

// SignedDigest is the SHA-256 value a signature covers: payload ‖ (cert ‖
// u32le(length) when there is a certificate part) ‖ the extra-config JSON
// ‖ suffix. Every signer and verifier hashes through this one function.
crypto::Digest SignedDigest(ByteView payload, const CertPart* cert, ByteView extraJSON, ByteView suffix = {});

// SignedDigestAfter is SignedDigest for a payload already taken in by
// `payloadState`.
crypto::Digest SignedDigestAfter(crypto::Sha256Hasher payloadState, const CertPart* cert, ByteView extraJSON,
                                 ByteView suffix = {});

// ExtraMap is a signer's extra configuration; functions take it by pointer,
// where nullptr means "absent" (no JSON at all) and an empty map means "{}".
using ExtraMap = std::map<std::string, std::string>;

// EncodeExtraConfig returns the extra-config JSON text of `extra`: a compact
// object, keys in ascending byte order, values as JSON strings escaped for
// safe embedding. The same map always yields the same bytes.
std::string EncodeExtraConfig(const ExtraMap& extra);

// validateCertificateBlock checks a non-empty certificate block: at least 5
// bytes ("invalid certificate block size"), ending in CertificateBlockMagic
// little-endian ("invalid certificate block magic").
Status validateCertificateBlock(ByteView cert);

struct SignBlock {
  Bytes Cert;
  uint32_t CertLength = 0;
  Bytes ExtraConfig;
  uint32_t ExtraConfigLength = 0;
  Bytes Signature;
  uint32_t LengthOfSign = 0;
  uint64_t SignID = 0;
  uint32_t TotalLength = 0;
  uint32_t MagicNumber = 0;
  bool hasCertField = false;

  // ToBytes writes the fields as they stand (TotalLength is not recomputed).
  Bytes ToBytes() const;

  // FromBytes parses exactly one serialized block. On failure the fields set
  // before the failing step stay set; callers discard the block.
  Status FromBytes(ByteView b);

  // Validate reports whether the stored lengths match the byte strings, the
  // total length matches the layout, the magic is right and a present
  // certificate block is well formed.
  bool Validate() const;

  bool operator==(const SignBlock&) const = default;
};

// BuildSignBlockWithCertificateBlock makes a block around a finished
// signature. `extra` nullptr stores no extra config. A non-empty `cert` must
// pass validateCertificateBlock; an empty one gives a block without
// certificate part.
Result<SignBlock> BuildSignBlockWithCertificateBlock(uint64_t key_id, const ExtraMap* extra, ByteView cert,
                                                     ByteView signature);

// GenerateSignBlockWithCertificateBlock signs `digest` (a SHA-256 value) with
// RSASSA-PKCS1-v1_5 and builds the block around the signature.
Result<SignBlock> GenerateSignBlockWithCertificateBlock(uint64_t key_id, const ExtraMap* extra, ByteView cert,
                                                        const crypto::RsaPrivateKey& key, ByteView digest);

}  // namespace qarn::sign
