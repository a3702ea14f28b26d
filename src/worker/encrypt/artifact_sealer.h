// Sealing a whole artifact: the header plain part, the sealed header and the
// chunk records, either streamed to a Writer or built in memory. Both return
// the artifact digest, the SHA-256 of every byte produced.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"
#include "common/io.h"
#include "worker/crypto/sha256.h"
#include "platform/file.h"
#include "platform/worker_pool.h"

namespace qarn::encrypt {

// SealParams are the inputs of one sealing; every view must outlive the call.
struct SealParams {
  ByteView dek;         // 32 bytes
  uint32_t keyID = 0;   // written into the header
  ByteView wrappedDEK;  // serialized wrapped DEK
  ByteView salt;        // HKDF salt of every nonce
  uint32_t chunkSize = 0;
  ByteView plaintext;   // at most 0xFFFFFFFF bytes
};

// DigestTee passes every write to the caller's writer first and then hashes
// what was written. A writer that takes fewer bytes than offered without an
// error fails with "short write".
class DigestTee : public Writer {
 public:
  explicit DigestTee(Writer& out) : out_(out) {}
  Result<size_t> Write(ByteView in) override;
  crypto::Digest Finish() { return hash_.Finish(); }

 private:
  Writer& out_;
  crypto::Sha256Hasher hash_;
};

// writeArtifact streams the artifact to `out` (writes go through a DigestTee)
// and returns its digest. On failure, bytes already written stay written.
Result<crypto::Digest> writeArtifact(const Context& ctx, Writer& out, const SealParams& p);

// writeArtifactFrom is writeArtifact for a plaintext read from `plain`
// (p.plaintext is not used), which must deliver exactly `plainSize` bytes:
// records are sealed as they are read through one chunk-sized buffer, and no
// digest is taken. A reader that ends early or has bytes left over (a file
// that changed while it was sealed) fails with "plaintext changed size while
// reading"; records before that point stay written.
Status writeArtifactFrom(const Context& ctx, Writer& out, const SealParams& p, Reader& plain, uint64_t plainSize);

// writeArtifactFile is writeArtifactFrom for the regular file `plain`, read
// from its current position (the start), into the new file `out`: the
// artifact's length is known beforehand, so `out` is presized and the
// records are sealed on `pool` in a mapping of it, a window at a time, each
// chunk read straight into its record's place and encrypted there. The bytes
// are those writeArtifactFrom writes. Where `out` cannot be mapped, the
// chunk size is too large to hold one per thread, or the pool has one
// thread, it is writeArtifactFrom. Same errors; on failure the caller drops
// `out`.
// `window` is how much output is mapped at a time.
inline constexpr uint64_t kMappedWindowBytes = 16u << 20;
Status writeArtifactFile(const Context& ctx, platform::FileReplacer& out, const SealParams& p,
                         platform::FileReader& plain, uint64_t plainSize, platform::WorkerPool& pool,
                         uint64_t window = kMappedWindowBytes);

// writeArtifactStream is writeArtifactFile for an output that can only be
// written in order (a pipe, a terminal): a window of records is sealed on
// `pool` into one reused buffer of `window` bytes, then written, so memory
// stays at a window whatever the file's size. The bytes are those
// writeArtifactFrom writes, which it is where the pool has one thread or the
// chunk size is too large. Same errors; records before an error stay written.
Status writeArtifactStream(const Context& ctx, Writer& out, const SealParams& p, platform::FileReader& plain,
                           uint64_t plainSize, platform::WorkerPool& pool, uint64_t window = kMappedWindowBytes);

struct SealedArtifact {
  Bytes artifact;
  crypto::Digest digest{};
};

// sealArtifactBytes builds the artifact in one buffer allocated at its exact
// final size, sealing each chunk in place. On failure nothing is returned.
Result<SealedArtifact> sealArtifactBytes(const Context& ctx, const SealParams& p);

}  // namespace qarn::encrypt
