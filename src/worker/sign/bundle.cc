/*
 * Builds the digests that sign blocks cover, attaches and cuts off blocks, recognises bundles by
 * their tag and names signed outputs. Every digest function ends in digestAfter, which adds the
 * certificate part, the JSON and the suffix to a hash state that already holds the payload.
 * Appending or erasing a block rewrites the length prefix, and the digests stay valid because they
 * skip those four bytes. No state is kept between calls.
 */
#include "worker/sign/bundle.h"

#include <utility>

#include "platform/file.h"

namespace qarn::sign {
namespace {

constexpr size_t kPrefixSize = 4;
constexpr uint32_t kQuickBinaryTag = 0x6D000000;
constexpr uint32_t kKeritBinaryTag = 0x6D736100;

// Reads bytes 4..7 unchecked, so callers must test for at least 8 bytes first.
uint32_t bundleTag(ByteView data) { return LoadU32Le(data.data() + 4); }

// digestAfter finishes a sign block's digest from a state that has taken in
// the data after its prefix: the certificate part when `cert` is not empty,
// the extra-config JSON and `suffix`.
crypto::Digest digestAfter(crypto::Sha256Hasher payloadState, const ExtraMap* extra, ByteView cert, ByteView suffix) {
  const CertPart part{cert, static_cast<uint32_t>(cert.size())};
  const std::string json = extra != nullptr ? EncodeExtraConfig(*extra) : std::string();
  // An empty certificate is passed as nullptr, so that not even a zero length enters the hash.
  return SignedDigestAfter(std::move(payloadState), cert.empty() ? nullptr : &part, AsBytes(json), suffix);
}

// CalculateHashForSignBlockWithSuffix: data[4..], then digestAfter's parts.
Result<crypto::Digest> CalculateHashForSignBlockWithSuffix(ByteView data, const ExtraMap* extra, ByteView cert,
                                                           ByteView suffix) {
  if (data.size() < kPrefixSize) return Fail("invalid data size");
  crypto::Sha256Hasher h;
  h.Update(data.subspan(kPrefixSize));
  return digestAfter(std::move(h), extra, cert, suffix);
}

}  // namespace

Result<crypto::Digest> CalculateHashWithExtraSuffix(ByteView data, const ExtraMap* extra, ByteView suffix) {
  return CalculateHashForSignBlockWithSuffix(data, extra, {}, suffix);
}

Result<crypto::Digest> CalculateHash(ByteView data, const ExtraMap* extra) {
  return CalculateHashWithExtraSuffix(data, extra, {});
}

Result<crypto::Digest> CalculateHashForSignBlock(ByteView data, const ExtraMap* extra, ByteView cert) {
  return CalculateHashForSignBlockWithSuffix(data, extra, cert, {});
}

crypto::Digest CalculateHashForSignBlockAfter(crypto::Sha256Hasher payloadState, const ExtraMap* extra, ByteView cert) {
  return digestAfter(std::move(payloadState), extra, cert, {});
}

Result<Bytes> AppendSignBlock(ByteView data, ByteView block) {
  if (data.size() < kPrefixSize) return Fail("invalid data size");
  Bytes out(data.size() + block.size());
  std::copy(data.begin() + kPrefixSize, data.end(), out.begin() + kPrefixSize);
  std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(data.size()));
  // The prefix counts the block too: 100 bytes of data and a 20-byte block store 120.
  StoreU32Le(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

Status AppendSignBlockInPlace(Bytes& data, ByteView block) {
  if (data.size() < kPrefixSize) return Fail("invalid data size");
  // The block must not be a view into data, since inserting a vector's own range is undefined.
  // Growth may also move the buffer and invalidate earlier views of it.
  data.insert(data.end(), block.begin(), block.end());
  StoreU32Le(data.data(), static_cast<uint32_t>(data.size()));
  return {};
}

Result<std::span<uint8_t>> EraseSignBlock(std::span<uint8_t> data) {
  if (data.size() <= 8) return Fail("invalid data size");
  // The cut relies on the stored length alone, so a trailer without the magic is accepted here.
  // With 120 bytes and a stored length of 20, 100 bytes are kept and the prefix becomes 100.
  auto split = SplitTrailer(data, /*checkMagic=*/false);
  if (!split || split->block.empty()) return Fail("invalid sign block size");
  const size_t keep = split->front.size();
  StoreU32Le(data.data(), static_cast<uint32_t>(keep));
  return data.first(keep);
}

bool IsSignedBundle(ByteView data) {
  return data.size() >= 12 && EndsInSignBlockMagic(data);
}

bool IsQuickBinary(ByteView data) { return data.size() >= 8 && bundleTag(data) == kQuickBinaryTag; }

bool IsKeritBinary(ByteView data) { return data.size() >= 8 && bundleTag(data) == kKeritBinaryTag; }

bool IsValidBundle(ByteView data) { return IsQuickBinary(data) || IsKeritBinary(data); }

std::string SignedOutputPath(const std::string& path) {
  std::string ext;
  // Scanning backwards finds the last dot and stops at a separator, so a dot in a directory name
  // is no extension: a.tar.gz gives a.tar_signed.gz, while out.d/app gives app_signed.
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = path.substr(i);
      break;
    }
  }
  std::string dir = platform::Dir(path);
  std::string stem = platform::Base(path);
  // The size test comes first because the subtraction would wrap for a stem shorter than ext.
  if (stem.size() >= ext.size() && stem.compare(stem.size() - ext.size(), ext.size(), ext) == 0) {
    stem.resize(stem.size() - ext.size());
  }
  return platform::Join(dir, stem + "_signed" + ext);
}

}  // namespace qarn::sign
