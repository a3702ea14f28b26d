/*
 * Hashes, extends, strips and recognises bundles, whose first four bytes hold their own total
 * length. For signing, CalculateHashForSignBlock yields the digest, then AppendSignBlock or
 * AppendSignBlockInPlace adds the finished block and rewrites that length; EraseSignBlock undoes
 * the step. Since the length changes when a block is added, the hashes leave those four bytes out.
 */
#include "sign/bundle.h"

#include "platform/file.h"

namespace qarn::sign {
namespace {

constexpr size_t kPrefixSize = 4;
constexpr uint32_t kQuickBinaryTag = 0x6D000000;
constexpr uint32_t kKeritBinaryTag = 0x6D736100;

// Needs at least 8 bytes, which both callers check first.
uint32_t bundleTag(ByteView data) { return LoadU32Le(data.data() + 4); }

}  // namespace

Result<crypto::Digest> CalculateHashWithExtraSuffix(ByteView data, const ExtraMap* extra, ByteView suffix) {
  if (data.size() < kPrefixSize) return Fail("invalid data size");
  crypto::Sha256Hasher h;
  h.Update(data.subspan(kPrefixSize));
  if (extra != nullptr) h.Update(AsBytes(EncodeExtraConfig(*extra)));
  h.Update(suffix);
  return h.Finish();
}

Result<crypto::Digest> CalculateHash(ByteView data, const ExtraMap* extra) {
  return CalculateHashWithExtraSuffix(data, extra, {});
}

// Follows the order in which SignBlock::ToBytes writes its front: certificate, its little-endian
// length, extra-config JSON. A change to either order must be made in both.
Result<crypto::Digest> CalculateHashForSignBlock(ByteView data, const ExtraMap* extra, ByteView cert) {
  if (cert.empty()) return CalculateHash(data, extra);
  if (data.size() < kPrefixSize) return Fail("invalid data size");
  uint8_t cert_len[4];
  StoreU32Le(cert_len, static_cast<uint32_t>(cert.size()));
  crypto::Sha256Hasher h;
  h.Update(data.subspan(kPrefixSize));
  h.Update(cert);
  h.Update(cert_len);
  if (extra != nullptr) h.Update(AsBytes(EncodeExtraConfig(*extra)));
  return h.Finish();
}

Result<Bytes> AppendSignBlock(ByteView data, ByteView block) {
  if (data.size() < kPrefixSize) return Fail("invalid data size");
  Bytes out(data.size() + block.size());
  std::copy(data.begin() + kPrefixSize, data.end(), out.begin() + kPrefixSize);
  std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(data.size()));
  // The prefix counts the block too: 100 bytes of data and a 280-byte block store 380.
  StoreU32Le(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

Status AppendSignBlockInPlace(Bytes& data, ByteView block) {
  if (data.size() < kPrefixSize) return Fail("invalid data size");
  data.insert(data.end(), block.begin(), block.end());
  StoreU32Le(data.data(), static_cast<uint32_t>(data.size()));
  return {};
}

Result<std::span<uint8_t>> EraseSignBlock(std::span<uint8_t> data) {
  if (data.size() <= 8) return Fail("invalid data size");
  // TotalLength stands just before the magic number, which is not checked here. With 380 bytes and
  // a total of 280, the first 100 are kept.
  uint32_t total = LoadU32Le(data.data() + data.size() - 8);
  if (total == 0 || total > data.size()) return Fail("invalid sign block size");
  size_t keep = data.size() - total;
  StoreU32Le(data.data(), static_cast<uint32_t>(keep));
  // A view into the caller's buffer, which keeps its size; only the prefix was changed.
  return data.first(keep);
}

bool IsSignedBundle(ByteView data) {
  return data.size() >= 12 && LoadU32Le(data.data() + data.size() - 4) == SignBlockMagic;
}

bool IsQuickBinary(ByteView data) { return data.size() >= 8 && bundleTag(data) == kQuickBinaryTag; }

bool IsKeritBinary(ByteView data) { return data.size() >= 8 && bundleTag(data) == kKeritBinaryTag; }

bool IsValidBundle(ByteView data) { return IsQuickBinary(data) || IsKeritBinary(data); }

// Puts "_signed" before the last extension of the final path component: "out/app.min.js" becomes
// "app.min_signed.js" in "out", while "v1.2/app", whose dot is in the directory, becomes
// "app_signed".
std::string SignedOutputPath(const std::string& path) {
  std::string ext;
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
  if (stem.size() >= ext.size() && stem.compare(stem.size() - ext.size(), ext.size(), ext) == 0) {
    stem.resize(stem.size() - ext.size());
  }
  return platform::Join(dir, stem + "_signed" + ext);
}

}  // namespace qarn::sign
