// Opening encrypted artifacts: the inverse of the Encryptor. Everything is
// verified before any plaintext is returned, in this order: magic, format
// byte, key id and wrapped-key length, the wrapped key, the header body
// length, the unwrapped key, the sealed header, every chunk record in turn,
// and the end of the artifact.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/error.h"
#include "common/io.h"
#include "common/secret.h"
#include "worker/crypto/ossl.h"
#include "worker/crypto/sha256.h"
#include "worker/encrypt/wrapped_dek.h"
#include "platform/file.h"
#include "platform/worker_pool.h"

namespace qarn::encrypt {

// ArtifactHeader is the unauthenticated header plain part, checked for shape.
struct ArtifactHeader {
  uint32_t keyID = 0;
  WrappedDEK wrapped;
  crypto::Digest headerHash{};  // SHA-256 of the header plain part
  size_t plainPartLen = 0;      // 17 + W; the sealed header starts here
};

// ParseArtifactHeader reads the header plain part. Errors: "artifact
// truncated", "invalid artifact magic", "unsupported artifact format",
// "invalid key id", "invalid wrapped key", "invalid header body length".
// Nothing in it is authenticated until the sealed header opens.
Result<ArtifactHeader> ParseArtifactHeader(ByteView artifact);

// OpenArtifact unwraps the DEK with `kek` (RSA-OAEP with the hash of wrap
// code 16 or 17; another code is "unsupported wrap algorithm", a failed
// unwrap "dek unwrap failed") and opens the artifact with `salt`.
Result<Bytes> OpenArtifact(const crypto::RsaPrivateKey& kek, ByteView salt, ByteView artifact);

// OpenArtifact (with a DEK) opens an artifact whose key is already known.
// Beyond the header errors: "invalid dek length", "header authentication
// failed", "invalid chunk size", "artifact truncated", "chunk N
// authentication failed", "trailing data after artifact". On any failure no
// plaintext is returned and what was decrypted is wiped.
Result<Bytes> OpenArtifact(ByteView dek, ByteView salt, ByteView artifact);

// OpenStage is how far an opening got; after a failure it tells what the
// error concerns. A failed unwrap (at kKey) and a sealed header that does
// not authenticate (at kSealedHeader) have kind kAuthFailed, as does a chunk
// record that does not (at kRecords).
enum class OpenStage { kHeader, kKey, kSealedHeader, kRecords, kDone };

// OpenArtifactTo is OpenArtifact (with `kek`) for an artifact read from
// `artifact` in one pass, each chunk written to `plainOut` as soon as it has
// opened: memory stays at one record whatever the size. Same checks, order
// and errors (plus those of the reader and writer). What reached `plainOut`
// before a failure is authentic but incomplete; the caller must discard it.
Status OpenArtifactTo(const crypto::RsaPrivateKey& kek, ByteView salt, Reader& artifact, Writer& plainOut,
                      OpenStage* stage = nullptr);
// OpenArtifactTo (with a DEK) streams an artifact whose key is already known.
Status OpenArtifactTo(ByteView dek, ByteView salt, Reader& artifact, Writer& plainOut);

// OpenArtifactFile opens the regular file `artifact` (`size` bytes, read
// from its current position, the start) into the
// new file `plainOut`, the records opened on `pool` and stored straight into
// a mapping of the output, `window` bytes at a time, so memory stays bounded
// whatever the size. Same checks, order and errors as OpenArtifactTo; where
// the output cannot be mapped or the file's size is not the one its header
// gives (a damaged artifact), it opens record by record as OpenArtifactTo.
// On failure the caller drops `plainOut`.
Status OpenArtifactFile(const crypto::RsaPrivateKey& kek, ByteView salt, platform::FileReader& artifact,
                        uint64_t size, platform::FileReplacer& plainOut, platform::WorkerPool& pool,
                        OpenStage* stage = nullptr, uint64_t window = 16u << 20);

}  // namespace qarn::encrypt
