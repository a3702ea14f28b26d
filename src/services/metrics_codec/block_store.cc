/*
 * Writes metric blocks one after another into a single byte buffer. A header goes out with its
 * length and count still zero; CloseBlock patches them in when the next block opens or Body is
 * called.
 */
#include "services/metrics_codec/block_store.h"

namespace qarn::metrics_codec {
namespace {
std::string_view Cut(std::string_view s) { return s.substr(0, kMaxEncodedString); }
}  // namespace

void WriteBlockHeader(Bytes& out, CodecVersion v, std::string_view name, MType type,
                      std::span<const Field> fields, int64_t unix_s) {
  AppendU32Le(out, 0);  // length
  AppendU32Le(out, 0);  // measurement count
  out.push_back(uint8_t(type));
  // Hashed after the cut, so names that differ only past kMaxEncodedString share a hash.
  AppendU32Le(out, HashName(Cut(name)));
  if (v == CodecVersion::kV4) AppendU64Le(out, uint64_t(unix_s));
  EncodeStr(out, name);
  AppendU32Le(out, uint32_t(fields.size()));
  for (const Field& f : fields) {
    EncodeStr(out, f.Name);
    out.push_back(uint8_t(f.VType));
  }
}

size_t MetricHeaderSize(CodecVersion v, std::string_view name, std::span<const Field> fields) {
  size_t n = BlockFixedSize(v) + Cut(name).size();
  for (const Field& f : fields) n += kFieldFixed + Cut(f.Name).size();
  return n;
}

void BlockList::AppendMetric(std::string_view name, MType type, std::span<const Field> fields, int64_t unix_s) {
  // Must come first: it patches the previous block through block_pos_ and block_count_, which are
  // overwritten next.
  CloseBlock();
  block_pos_ = body_.size();
  block_count_ = 0;
  has_block_ = true;
  open_ = true;
  WriteBlockHeader(body_, version_, name, type, fields, unix_s);
  ++metric_count_;
}

void BlockList::CloseBlock() {
  if (!has_block_) return;
  // The length covers the whole block, header included: one spanning bytes 100 to 160 stores 60.
  // Running this again after more measurements refreshes both numbers.
  FillBackUint32(body_, block_pos_ + kBlockLengthAt, uint32_t(body_.size() - block_pos_));
  FillBackUint32(body_, block_pos_ + kBlockCountAt, block_count_);
}

ByteView BlockList::Body() {
  CloseBlock();
  return body_;
}

void BlockList::Clear() {
  body_.clear();
  block_pos_ = 0;
  block_count_ = 0;
  has_block_ = false;
  open_ = false;
  metric_count_ = 0;
  series_count_ = 0;
}

}  // namespace qarn::metrics_codec
