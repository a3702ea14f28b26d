// Verification of signed data: the counterpart of the signer, for tools and
// tests. A sign block signs SHA-256 of the data after its 4-byte length
// prefix, then the certificate part as it stands in the block (block bytes
// and their u32 length) when there is one, then the extra-config JSON as
// stored, with RSASSA-PKCS1-v1_5.
#pragma once

#include "common/bytes.h"
#include "common/error.h"
#include "worker/crypto/ossl.h"
#include "worker/crypto/sha256.h"
#include "worker/sign/signblock.h"

namespace qarn::sign {

// ParseRSAPublicKeyPEM reads the first PEM block of `pem`, whatever its
// label, as a PKCS#1 RSAPublicKey, else as a PKIX SubjectPublicKeyInfo.
// Fails with "invalid public key pem", "invalid public key" or "public key is
// not rsa".
Result<crypto::RsaPublicKey> ParseRSAPublicKeyPEM(ByteView pem);

// SignedDataParts is signed data taken apart: the bytes the block signs
// (length prefix included) and the parsed trailing block.
struct SignedDataParts {
  ByteView signedPart;  // views into the caller's data
  ByteView blockBytes;
  SignBlock block;
};

// SplitSignedData finds and parses the sign block at the end of `data`
// through its stored total length. Fails with "invalid magic number" when
// the data does not end in a block, the block parser's messages when it is
// malformed, "invalid data size" when fewer than 4 bytes precede it, and
// "invalid length prefix" when bytes 0..3 do not hold the data's length
// (which the signer always writes).
Result<SignedDataParts> SplitSignedData(ByteView data);

// SignBlockDigest is the SHA-256 value `block` signs for `signedPart` (the
// data in front of the block, its 4-byte length prefix included). Fails with
// "invalid data size" for fewer than 4 bytes.
Result<crypto::Digest> SignBlockDigest(const SignBlock& block, ByteView signedPart);

// VerifySignBlock checks the block's signature over SignBlockDigest with
// `pub`. Fails with "rsa verification error" for a signature that does not
// match.
Status VerifySignBlock(const crypto::RsaPublicKey& pub, const SignBlock& block, ByteView signedPart);

// VerifySignedData is SplitSignedData followed by VerifySignBlock; it returns
// the verified block.
Result<SignBlock> VerifySignedData(const crypto::RsaPublicKey& pub, ByteView data);

// VerifyDetachedSignBlock checks a block on its own (the signer's sign-block
// output mode) against the data it was made for, as it was handed to the
// signer: data that starts with its own length is hashed after those four
// bytes, any other data whole. Returns the parsed block.
Result<SignBlock> VerifyDetachedSignBlock(const crypto::RsaPublicKey& pub, ByteView blockBytes, ByteView data);

}  // namespace qarn::sign
