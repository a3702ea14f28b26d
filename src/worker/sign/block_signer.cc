/*
 * Signs byte strings, bundles and files by appending a sign block. BlockSigner settles what is to
 * be signed: it detects an earlier block, keeps or cuts it, and for plain data makes sure a length
 * prefix is there. It then asks signBlockBytes for the block, which DigestSigner provides by
 * hashing, calling signDigest and assembling the result. The buffer variant avoids copying and can
 * take over a payload hash computed ahead. File signing runs the bundle steps on each input and
 * replaces its output.
 */
#include "worker/sign/block_signer.h"

#include <cstring>
#include <optional>

#include "platform/file.h"
#include "worker/sign/bundle.h"
#include "worker/sign/glob.h"
#include "worker/sign/signblock.h"

namespace qarn::sign {
namespace {

constexpr unsigned kSignedFilePerm = 0644;
constexpr size_t kMinSignedSize = 12;

// extractExistingSignBlock returns a copy of the trailing sign block when the
// data ends in one that parses completely.
std::optional<Bytes> extractExistingSignBlock(ByteView data) {
  // Shorter input counts as unsigned, without a search for a trailer.
  if (data.size() < kMinSignedSize) return std::nullopt;
  auto split = SplitTrailer(data);
  if (!split) return std::nullopt;
  ByteView tail = split->block;
  SignBlock blk;
  // The full parse is the test: data that merely has something like a trailer at its end is
  // treated as unsigned and signed whole.
  if (!blk.FromBytes(tail)) return std::nullopt;
  return Bytes(tail.begin(), tail.end());
}

// The stored length includes the prefix itself: 16 bytes that begin with the little-endian number
// 16 count as prefixed, but not if they begin with 12.
bool hasArtifactLengthPrefix(ByteView data) {
  return data.size() >= 4 && LoadU32Le(data.data()) == data.size();
}

// writeSignedFile puts `data` at `path` through a temporary file renamed
// over it. A file that is replaced keeps its permission bits.
Status writeSignedFile(const std::string& path, ByteView data) {
  platform::FileMode mode = kSignedFilePerm;
  bool keepMode = false;
  // A missing target means a new file with the default mode. Any other failure to read the bits
  // stops here, before a replacement is created.
  if (auto bits = platform::PermissionBits(path)) {
    mode = *bits;
    keepMode = true;
  } else if (bits.error().kind != ErrorKind::kNotFound) {
    return Fail(bits.error());
  }
  auto out = platform::FileReplacer::Create(path, mode);
  if (!out) return Fail(out.error());
  // A device or pipe is written in place and keeps its own mode.
  if (keepMode && !out->temp_path().empty()) {
    if (auto st = out->SetPermissions(mode); !st) return st;
  }
  if (auto n = out->Write(data); !n) return Fail(n.error());
  return out->Commit();
}

// dropOldBlock cuts the trailing block off a bundle that ends in the magic;
// only the block's stored total length is trusted, as for EraseSignBlock.
Status dropOldBlock(Bytes& bundle) {
  auto kept = EraseSignBlock(bundle);
  if (!kept) return Fail(kept.error());
  // Only the size of the result is used: the kept bytes are the front of this same buffer, so
  // shrinking it is enough.
  bundle.resize(kept->size());
  return {};
}

}  // namespace

// Signs a private copy, so the caller's bytes stay as they were.
Result<Bytes> BlockSigner::SignData(const Context& ctx, ByteView data, SignOptions options) const {
  Bytes work(data.begin(), data.end());
  if (auto st = SignDataInPlace(ctx, work, options); !st) return Fail(st.error());
  return work;
}

// `data` is both input and output. On failure it may already have lost its old block or gained a
// prefix, so it must not be reused as the original.
Status BlockSigner::SignDataInPlace(const Context& ctx, Bytes& data, SignOptions options) const {
  auto config = parseSignOptions(options);
  if (!config) return Fail(config.error());

  auto existing = extractExistingSignBlock(data);
  // Data that is already signed is a success without signing: it stays as it is, or is replaced by
  // its existing block when only the block is wanted.
  if (existing && !config->overwriteSignature) {
    if (config->outputMode == SignOutputSignBlock) data = std::move(*existing);
    return {};
  }
  // What is signed: the data without its old block when overwriting one, the
  // data itself when it already starts with its own length, and otherwise
  // the data behind a new length prefix.
  if (existing) {
    if (auto st = dropOldBlock(data); !st) return st;
  } else if (!hasArtifactLengthPrefix(data)) {
    uint8_t prefix[4];
    // The prefix counts itself: 10 bytes of data get the value 14.
    StoreU32Le(prefix, static_cast<uint32_t>(data.size() + 4));
    data.insert(data.begin(), prefix, prefix + 4);
  }
  auto block = signBlockBytes(ctx, data);
  if (!block) return Fail(block.error());
  if (config->outputMode == SignOutputSignBlock) {
    data = std::move(*block);
    return {};
  }
  return AppendSignBlockInPlace(data, *block);
}

// The result is either a view into `buffer`, which must then outlive it, or owned bytes when only
// the block is returned or the room around the data is too small. The range given by offset and
// size must lie inside `buffer`.
Result<SignedData> BlockSigner::SignDataInBuffer(const Context& ctx, std::span<uint8_t> buffer, size_t offset,
                                                 size_t size, SignOptions options) const {
  auto config = parseSignOptions(options);
  if (!config) return Fail(config.error());
  std::span<uint8_t> data = buffer.subspan(offset, size);
  SignedData out;
  auto existing = extractExistingSignBlock(data);
  if (existing && !config->overwriteSignature) {
    if (config->outputMode == SignOutputSignBlock) {
      out.owned = std::move(*existing);
      out.isOwned = true;
    } else {
      out.view = data;
    }
    return out;
  }
  // The same steps as SignDataInPlace, with the prefix written before the
  // data instead of inserted. A payload hashed ahead is asked for before
  // anything is written into the buffer (its hash may still be reading
  // there), and stands in for hashing it here only when it is exactly the
  // bytes after the prefix, where they lie.
  std::optional<PrehashedPayload> prehashed;
  auto askPrehashed = [&config, &prehashed](ByteView payload) {
    if (config->prehashed) prehashed = config->prehashed(payload);
  };
  if (existing) {
    // The empty payload asks for no usable hash. The call is made for its timing, ahead of the
    // write to the buffer, and its answer is ignored because `existing` rules it out below.
    askPrehashed({});
    auto kept = EraseSignBlock(data);
    if (!kept) return Fail(kept.error());
    data = *kept;
  } else if (!hasArtifactLengthPrefix(data)) {
    // With fewer than four bytes in front there is no place for the prefix, so a copy goes through
    // the inserting variant and comes back owned.
    if (offset < 4) {
      askPrehashed({});
      Bytes work(data.begin(), data.end());
      if (auto st = SignDataInPlace(ctx, work, options); !st) return Fail(st.error());
      out.owned = std::move(work);
      out.isOwned = true;
      return out;
    }
    // Asked with the data as it lies before the prefix is added. For data at offset 4 with size
    // 10, the payload starts at buffer + 4; the signed range then becomes the 14 bytes from offset
    // 0, whose payload after the prefix is the same 10 bytes.
    askPrehashed(data);
    offset -= 4;
    StoreU32Le(buffer.data() + offset, static_cast<uint32_t>(data.size() + 4));
    data = buffer.subspan(offset, data.size() + 4);
  } else {
    // The data brings its own prefix, so the payload starts four bytes in. A hash begun at the
    // first byte of the data does not match below, and the data is hashed again.
    askPrehashed(ByteView(data).subspan(4));
  }
  // Start and size must both match, otherwise the hash is computed here. Testing `existing` first
  // also keeps the subtraction from wrapping when cutting the old block left fewer than four
  // bytes.
  const bool usePrehashed = !existing && prehashed && prehashed->begin == data.data() + 4 &&
                            prehashed->size == data.size() - 4;
  auto block = usePrehashed ? signBlockBytesAfter(ctx, data, std::move(prehashed->state)) : signBlockBytes(ctx, data);
  if (!block) return Fail(block.error());
  if (config->outputMode == SignOutputSignBlock) {
    out.owned = std::move(*block);
    out.isOwned = true;
    return out;
  }
  // Only a remainder left by cutting an old block can be this short; the length written below
  // needs four bytes to go into.
  if (data.size() < 4) return Fail("invalid data size");
  const size_t dataEnd = static_cast<size_t>(data.data() - buffer.data()) + data.size();
  // All of the buffer behind the data counts as free room and may be overwritten, including the
  // space of a block just cut. In a 100-byte buffer with data ending at 60, a 40-byte block fits,
  // while one of 41 sends the result to a copy.
  if (buffer.size() - dataEnd < block->size()) {
    Bytes work(data.begin(), data.end());
    if (auto st = AppendSignBlockInPlace(work, *block); !st) return Fail(st.error());
    out.owned = std::move(work);
    out.isOwned = true;
    return out;
  }
  std::memcpy(buffer.data() + dataEnd, block->data(), block->size());
  std::span<uint8_t> signedData =
      buffer.subspan(static_cast<size_t>(data.data() - buffer.data()), data.size() + block->size());
  // Written last, because the final length also covers the block: 50 bytes of data with a 40-byte
  // block store 90.
  StoreU32Le(signedData.data(), static_cast<uint32_t>(signedData.size()));
  out.view = signedData;
  return out;
}

Result<Bytes> BlockSigner::SignBundle(const Context& ctx, ByteView bundle, SignOptions options) const {
  auto config = parseSignOptions(options);
  if (!config) return Fail(config.error());

  Bytes work(bundle.begin(), bundle.end());
  // The old block is cut before the validity check, so what gets validated is exactly what will be
  // signed.
  if (IsSignedBundle(work)) {
    if (!config->overwriteSignature) return work;
    if (auto st = dropOldBlock(work); !st) return Fail(st.error());
  }
  if (!IsValidBundle(work)) {
    // Returns the caller's bytes rather than `work`, so an old block that was cut above is still
    // there.
    if (config->skipInvalidBundle) return Bytes(bundle.begin(), bundle.end());
    return Fail("invalid bundle");
  }
  auto block = signBlockBytes(ctx, work);
  if (!block) return Fail(block.error());
  return AppendSignBlock(work, *block);
}

// Inputs and outputs are paired by index and handled in order. The first failure ends the run, and
// files written before it stay written.
Status BlockSigner::SignFiles(const Context& ctx, std::span<const std::string> inputs,
                              std::span<const std::string> outputs, SignOptions options) const {
  if (inputs.size() != outputs.size()) return Fail("input and output file paths must have the same length");
  auto config = parseSignOptions(options);
  if (!config) return Fail(config.error());

  const SignFileObserver& observer = config->observer;
  auto tell = [&observer](SignFileOutcome outcome, const std::string& in, const std::string& out,
                          const Error* err = nullptr) {
    if (observer) observer(SignFileEvent{outcome, in, out, err});
  };
  auto failed = [&tell](const std::string& in, const std::string& out, Error err) -> Status {
    // The event points at a local error, so an observer that wants to keep it must copy it during
    // the call.
    tell(SignFileOutcome::kFailed, in, out, &err);
    return Fail(std::move(err));
  };

  size_t written = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& in = inputs[i];
    const std::string& out = outputs[i];
    auto content = platform::ReadFile(in);
    if (!content) return failed(in, out, content.error());
    if (IsSignedBundle(*content)) {
      if (!config->overwriteSignature) {
        tell(SignFileOutcome::kSkippedSigned, in, out);
        continue;
      }
      // Cuts the copy in memory; the input file changes only if its output path is the same file.
      if (auto st = dropOldBlock(*content); !st) return failed(in, out, st.error());
    }
    if (!IsValidBundle(*content)) {
      if (config->skipInvalidBundle) {
        tell(SignFileOutcome::kSkippedInvalid, in, out);
        continue;
      }
      return failed(in, out, Error("invalid bundle"));
    }
    auto block = signBlockBytes(ctx, *content);
    if (!block) return failed(in, out, block.error());
    auto signed_data = AppendSignBlock(*content, *block);
    if (!signed_data) return failed(in, out, signed_data.error());
    if (auto st = writeSignedFile(out, *signed_data); !st) return failed(in, out, st.error());
    ++written;
    // Reported before the directory is synced, so a file whose sync fails is announced twice,
    // first as written and then as failed.
    tell(SignFileOutcome::kWritten, in, out);
    // The rename is made durable too; the file is in place whatever this says.
    if (auto st = platform::SyncDir(platform::Dir(out)); !st) return failed(in, out, st.error());
  }
  // Skipped files do not count, so a run in which each input was already signed or skipped as
  // invalid ends with this error too.
  if (written == 0) return Fail("no matched files found");
  return {};
}

Result<Bytes> DigestSigner::Sign(const Context& ctx, ByteView data) const {
  const ExtraMap* extra = extraMap();
  const std::string json = extra != nullptr ? EncodeExtraConfig(*extra) : std::string();
  return signDigest(ctx, SignedDigest(data, nullptr, AsBytes(json)));
}

Result<Bytes> DigestSigner::signBlockBytes(const Context& ctx, ByteView unsigned_data) const {
  auto digest = CalculateHashForSignBlock(unsigned_data, extraMap(), certificateBlock_);
  if (!digest) return Fail(digest.error());
  return blockOverDigest(ctx, *digest);
}

// `payloadState` must already have taken in everything after the four-byte prefix. The data itself
// is not read here; only its size is checked.
Result<Bytes> DigestSigner::signBlockBytesAfter(const Context& ctx, ByteView unsigned_data,
                                                crypto::Sha256Hasher payloadState) const {
  if (unsigned_data.size() < 4) return Fail("invalid data size");
  return blockOverDigest(ctx, CalculateHashForSignBlockAfter(std::move(payloadState), extraMap(), certificateBlock_));
}

// Shared end of both hashing paths. The extra map and certificate block put into the block must be
// the ones the digest was computed with, so both places take them from the same members.
Result<Bytes> DigestSigner::blockOverDigest(const Context& ctx, const crypto::Digest& digest) const {
  auto signature = signDigest(ctx, digest);
  if (!signature) return Fail(signature.error());
  auto block = BuildSignBlockWithCertificateBlock(signID_, extraMap(), certificateBlock_, *signature);
  if (!block) return Fail(block.error());
  return block->ToBytes();
}

Result<FilesToSign> SelectFilesInDir(const std::string& dir, const std::string& pattern, SignOptions options) {
  auto abs_dir = platform::Absolute(dir);
  if (!abs_dir) return Fail(abs_dir.error());
  auto config = parseSignOptions(options);
  if (!config) return Fail(config.error());

  auto files = GlobFiles(*abs_dir, pattern, config->ignorePatterns);
  if (!files) return Fail(files.error());
  if (files->empty()) return Fail("no matched files found");

  FilesToSign selected;
  selected.outputs.reserve(files->size());
  // `overwrite` decides only where the result goes, the input path or a derived one; signing over
  // an old signature is the separate overwriteSignature. Outputs are built before the list is
  // moved into `inputs`, which keeps the two in step by index.
  for (const std::string& f : *files) selected.outputs.push_back(config->overwrite ? f : SignedOutputPath(f));
  selected.inputs = std::move(*files);
  return selected;
}

Status BlockSigner::SignFilesInDir(const Context& ctx, const std::string& dir, const std::string& pattern,
                                   SignOptions options) const {
  // The options are used twice: here for the ignore patterns and output paths, then in SignFiles
  // for the signing itself.
  auto selected = SelectFilesInDir(dir, pattern, options);
  if (!selected) return Fail(selected.error());
  return SignFiles(ctx, selected->inputs, selected->outputs, options);
}

}  // namespace qarn::sign
