/*
 * Builds an encrypted artifact from plaintext: the header plain part, the sealed header, then the
 * sealed chunk records in order. The header steps come first because the hash of the plain part
 * goes into sealing the header and each record. Plaintext comes from a stream, a file or memory.
 * Files can be sealed on a worker pool, a window of records at a time, into a mapping of the
 * output or a reused buffer, with record-by-record sealing as the fallback. The header fixes the
 * plaintext's length before the records are made, so the forms that read a source fail if it
 * proves shorter or longer.
 */
#include "worker/encrypt/artifact_sealer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "worker/crypto/chacha20poly1305.h"
#include "worker/encrypt/artifact_format.h"
#include "platform/large_buffer.h"

namespace qarn::encrypt {

// The hash is updated only after WriteAll has succeeded, so bytes of a failed write never enter
// the digest.
Result<size_t> DigestTee::Write(ByteView in) {
  if (auto s = WriteAll(out_, in); !s) return Fail(s.error());
  hash_.Update(in);
  return in.size();
}

namespace {

struct HeaderParts {
  Bytes plain;
  // SHA-256 of `plain`, taken over its final bytes. The opening side recomputes it from the
  // artifact, so `plain` must not change once this is set.
  crypto::Digest hash{};
  SealedHeader sealed;
};

// sealHeaderParts runs the header steps shared by both forms of sealing.
Result<HeaderParts> sealHeaderParts(crypto::ChaCha20Poly1305& aead, const SealParams& p, uint64_t plainSize) {
  HeaderParts h;
  h.plain = buildHeaderPlainPart(p.keyID, p.wrappedDEK);
  h.hash = crypto::Sha256(h.plain);
  // The length is narrowed to 32 bits here, so callers must have rejected a plainSize above
  // kMaxU32 already.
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
    // A read of zero bytes is the end of the stream, not an error; the caller sees it as a count
    // below out.size().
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
  // The header goes out before any plaintext is read, so a later failure leaves an incomplete
  // artifact in `out`.
  for (ByteView part : {ByteView(header->plain), ByteView(header->sealed.ciphertext), ByteView(header->sealed.tag)}) {
    if (auto s = WriteAll(out, part); !s) return s;
  }
  // One chunk of plaintext and one record, reused: the file is never held.
  const size_t bufferSize = static_cast<size_t>(std::min<uint64_t>(p.chunkSize, plainSize));
  // No chunk is longer than the smaller of chunk size and file size, so a 10-byte file with 64 KiB
  // chunks needs only 10 bytes here.
  Bytes chunk(bufferSize);
  Bytes record(bufferSize + kTagLen);
  auto sealed = forEachChunk(ctx, plainSize, p.chunkSize, [&](const ChunkRange& c) -> Status {
    std::span<uint8_t> in(chunk.data(), c.length);
    auto n = readFull(plain, in);
    if (!n) return Fail(n.error());
    // A short chunk cannot be sealed as it is: the header already written promises plainSize
    // bytes.
    if (*n != c.length) return Fail(std::string(kSizeChanged));
    std::span<uint8_t> rec(record.data(), c.length + kTagLen);
    if (auto s = sealUnit(*aead, p.dek, p.salt, header->hash, c.index, in, rec); !s) return s;
    return WriteAll(out, rec);
  });
  if (!sealed) return sealed;
  uint8_t probe[1];
  // One byte more is asked for after the last chunk, because a source that grew would otherwise be
  // cut off at plainSize without notice.
  auto extra = plain.Read(probe);
  if (!extra) return Fail(extra.error());
  if (*extra != 0) return Fail(std::string(kSizeChanged));
  return {};
}

namespace {

// Chunks are sealed in parallel up to this size.
constexpr uint64_t kMaxParallelChunk = 4u << 20;

// Decides between the pool and the record-by-record way, which also takes empty files and a zero
// chunk size. A window holds at least one whole record, so the chunk limit also bounds memory when
// the window is smaller than a record.
bool parallelSealing(const SealParams& p, uint64_t plainSize, const platform::WorkerPool& pool) {
  return pool.size() > 1 && plainSize > 0 && p.chunkSize > 0 && p.chunkSize <= kMaxParallelChunk;
}

// ParallelSealer seals the records of a file on a pool, a window of records
// at a time, each chunk read straight into its record's place in the
// window's memory and encrypted there.
class ParallelSealer {
 public:
  // The first cipher object seals only the header; each worker then gets its own, so no two
  // threads share one. The sealer keeps references to `p`, `plain` and `pool`, which must outlive
  // it.
  static Result<ParallelSealer> New(const SealParams& p, platform::FileReader& plain, uint64_t plainSize,
                                    platform::WorkerPool& pool) {
    auto aead = crypto::ChaCha20Poly1305::New(p.dek);
    if (!aead) return Fail(aead.error());
    auto header = sealHeaderParts(*aead, p, plainSize);
    if (!header) return Fail(header.error());
    ParallelSealer s(p, plain, plainSize, pool, std::move(*header));
    for (unsigned w = 0; w < pool.size(); ++w) {
      auto a = crypto::ChaCha20Poly1305::New(p.dek);
      if (!a) return Fail(a.error());
      s.aeads_.push_back(std::move(*a));
    }
    return s;
  }

  // The header's bytes, which come first in the artifact.
  size_t headerSize() const { return header_.plain.size() + kSealedHeaderLen; }
  // `at` must have room for headerSize() bytes. The order is the one the reader expects: plain
  // part, ciphertext, tag.
  void copyHeader(uint8_t* at) const {
    at = std::copy(header_.plain.begin(), header_.plain.end(), at);
    at = std::copy(header_.sealed.ciphertext.begin(), header_.sealed.ciphertext.end(), at);
    std::copy(header_.sealed.tag.begin(), header_.sealed.tag.end(), at);
  }

  // forEachWindow calls place(from, to) for the artifact's bytes [from, to)
  // of each window of at most `window` bytes of records, in order: it
  // returns the memory for them, or an error. The window's records are then
  // sealed into it, and done(memory) hands them on.
  template <typename Place, typename Done>
  Status forEachWindow(const Context& ctx, uint64_t window, Place&& place, Done&& done) {
    const uint64_t C = p_.chunkSize, P = plainSize_, records = headerSize();
    const uint64_t n = chunkCount(P, p_.chunkSize);
    // At least one record per window, even when `window` is smaller than a record; with zero the
    // loop would never advance.
    const uint64_t perWindow = std::max<uint64_t>(1, window / (C + kTagLen));
    for (uint64_t first = 1; first <= n; first += perWindow) {
      // Cancellation is noticed between windows; a window already started is finished.
      if (auto err = ctx.Err()) return Fail(*err);
      const uint64_t last = std::min(n, first + perWindow - 1);
      const uint64_t from = records + (first - 1) * (C + kTagLen);
      // Records count from 1. With C = 100, P = 250, 16-byte tags and two records per window, the
      // first window spans records + 0 to records + 232. The second holds record 3 alone and ends
      // at records + 250 + 48, so it is 66 bytes: 50 of data and a tag.
      const uint64_t to = records + std::min(P, last * C) + last * kTagLen;
      Result<std::span<uint8_t>> memory = place(from, to);
      if (!memory) return Fail(memory.error());
      // One slot per record, so workers report without a lock. Scanning the slots in order
      // afterwards returns the error of the lowest failing record, whichever worker finished
      // first.
      std::vector<std::optional<Error>> errors(static_cast<size_t>(last - first + 1));
      pool_.Run(errors.size(), [&](unsigned w, size_t k) {
        const uint64_t i = first + k, off = (i - 1) * C;
        const size_t len = static_cast<size_t>(std::min(C, P - off));
        std::span<uint8_t> rec = memory->subspan(static_cast<size_t>(records + (i - 1) * (C + kTagLen) - from),
                                                 len + kTagLen);
        // The plaintext lands in the first `len` bytes of its own record, and sealUnit below gets
        // that same memory as input and output. ReadAt takes an explicit offset, so workers do not
        // depend on a shared file position.
        auto got = plain_.ReadAt(off, rec.first(len));
        if (!got) {
          errors[k] = got.error();
        } else if (*got != len) {
          errors[k] = Error(std::string(kSizeChanged));
        } else if (auto s = sealUnit(aeads_[w], p_.dek, p_.salt, header_.hash, static_cast<uint32_t>(i),
                                     rec.first(len), rec);
                   !s) {
          errors[k] = s.error();
        }
      });
      for (auto& e : errors) {
        if (e) return Fail(std::move(*e));
      }
      // Reached only when the window's records have all been sealed, so `done` never hands on a
      // window with a failed record.
      if (auto s = done(*memory); !s) return s;
    }
    // Nothing may follow the size the records were cut from.
    uint8_t probe[1];
    // The records were read by offset, so the check for growth asks for a byte at offset P, the
    // first one past the expected end.
    auto extra = plain_.ReadAt(P, probe);
    if (!extra) return Fail(extra.error());
    if (*extra != 0) return Fail(std::string(kSizeChanged));
    return {};
  }

 private:
  ParallelSealer(const SealParams& p, platform::FileReader& plain, uint64_t plainSize, platform::WorkerPool& pool,
                 HeaderParts header)
      : p_(p), plain_(plain), plainSize_(plainSize), pool_(pool), header_(std::move(header)) {}

  const SealParams& p_;
  platform::FileReader& plain_;
  uint64_t plainSize_;
  platform::WorkerPool& pool_;
  HeaderParts header_;
  // Indexed by the worker number the pool passes to the task, so it needs pool_.size() entries.
  std::vector<crypto::ChaCha20Poly1305> aeads_;
};

}  // namespace

Status writeArtifactFile(const Context& ctx, platform::FileReplacer& out, const SealParams& p,
                         platform::FileReader& plain, uint64_t plainSize, platform::WorkerPool& pool,
                         uint64_t window) {
  if (plainSize > kMaxU32) return Fail("plain size too large");
  const uint64_t total = artifactLength(p.wrappedDEK.size(), plainSize, p.chunkSize);
  // Presize is tried only if the pool is to be used; if it fails, the file is written in order
  // instead. That path reads `plain` from its current position while the pool reads by offset from
  // 0, so `plain` must be at its start for both to seal the same bytes.
  if (!parallelSealing(p, plainSize, pool) || !out.Presize(total)) {
    return writeArtifactFrom(ctx, out, p, plain, plainSize);
  }
  auto sealer = ParallelSealer::New(p, plain, plainSize, pool);
  if (!sealer) return Fail(sealer.error());
  {
    auto map = out.MapRange(0, sealer->headerSize());
    if (!map) return Fail(map.error());
    sealer->copyHeader(map->bytes().data());
  }
  // The mapping of the window being sealed; the kernel writes it back.
  std::optional<platform::WritableMapping> map;
  // `map` lives outside the callback because the span returned from it must stay valid while the
  // workers seal into it. The records are then already in the output, so the second callback has
  // nothing to do.
  return sealer->forEachWindow(
      ctx, window,
      [&](uint64_t from, uint64_t to) -> Result<std::span<uint8_t>> {
        // The previous window is unmapped before the next is mapped; emplace alone would drop it
        // only after both had existed together.
        map.reset();
        auto m = out.MapRange(from, static_cast<size_t>(to - from));
        if (!m) return Fail(m.error());
        map.emplace(std::move(*m));
        return map->bytes();
      },
      [](std::span<uint8_t>) -> Status { return {}; });
}

Status writeArtifactStream(const Context& ctx, Writer& out, const SealParams& p, platform::FileReader& plain,
                           uint64_t plainSize, platform::WorkerPool& pool, uint64_t window) {
  if (plainSize > kMaxU32) return Fail("plain size too large");
  if (!parallelSealing(p, plainSize, pool)) return writeArtifactFrom(ctx, out, p, plain, plainSize);
  auto sealer = ParallelSealer::New(p, plain, plainSize, pool);
  if (!sealer) return Fail(sealer.error());
  Bytes header(sealer->headerSize());
  sealer->copyHeader(header.data());
  if (auto s = WriteAll(out, header); !s) return s;
  // One window's memory, reused: at most a window and a record whatever the
  // file's size.
  const uint64_t record = uint64_t{p.chunkSize} + kTagLen;
  // Rounded down to whole records, to match the count forEachWindow puts in a window: with
  // 116-byte records a window of 300 gives 232 bytes, and one of 100 still gives 116.
  platform::LargeBuffer buffer(static_cast<size_t>(std::max(record, window / record * record)));
  return sealer->forEachWindow(
      ctx, window,
      [&](uint64_t from, uint64_t to) -> Result<std::span<uint8_t>> {
        return buffer.span().first(static_cast<size_t>(to - from));
      },
      [&](std::span<uint8_t> sealed) { return WriteAll(out, sealed); });
}

// The returned digest covers the whole artifact, header included, because everything is written
// through the tee.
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
  // A zero chunk size is turned away before the length calculation and the chunk loop use it.
  if (p.chunkSize == 0) return Fail("invalid chunk size");
  auto aead = crypto::ChaCha20Poly1305::New(p.dek);
  if (!aead) return Fail(aead.error());
  auto header = sealHeaderParts(*aead, p, p.plaintext.size());
  if (!header) return Fail(header.error());

  SealedArtifact out;
  Bytes& buf = out.artifact;
  // Reserving the full length up front keeps the resize for each record from moving what is
  // already sealed.
  buf.reserve(artifactLength(p.wrappedDEK.size(), p.plaintext.size(), p.chunkSize));
  Append(buf, header->plain);
  Append(buf, header->sealed.ciphertext);
  Append(buf, header->sealed.tag);
  crypto::Sha256Hasher hash;
  // `buf` holds just the header at this point; each record is added to the hash as it is sealed,
  // so the digest follows the artifact's byte order.
  hash.Update(buf);

  // Each record is sealed straight into its place; hashing it right away
  // reads it while it is still in cache.
  auto sealed = forEachChunk(ctx, p.plaintext.size(), p.chunkSize, [&](const ChunkRange& c) -> Status {
    const size_t at = buf.size();
    buf.resize(at + c.length + kTagLen);
    // Taken after the resize, since growing the buffer may invalidate earlier pointers into it.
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
