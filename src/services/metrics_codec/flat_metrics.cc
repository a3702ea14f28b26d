/*
 * Gathers measurements into one block per metric and second, so arrivals in mixed order still end
 * up together. AppendMetric finds or opens the block and leaves it in current_; the measurement is
 * encoded into scratch_, and CommitMeasurement appends it to that block. Body joins the blocks
 * that hold measurements, and Clear ends the cycle while keeping buffers for the next one.
 */
#include "services/metrics_codec/flat_metrics.h"

namespace qarn::metrics_codec {
namespace {

constexpr size_t kSeriesBufferSize = 1024;
constexpr size_t kSeriesBufferKeep = 0x1FFFFF;
constexpr size_t kSeriesBufferAfterShrink = 256;
constexpr int kMaxIdleCycles = 4;

}  // namespace

void FlatMetrics::AppendMetric(std::string_view name, MType type, std::span<const Field> fields, int64_t unix_s) {
  if (!has_base_) {
    base_s_ = unix_s;
    has_base_ = true;
  }
  // The key: the name, the type, then per field its length, name (as
  // written) and value type.
  key_.clear();
  key_.append(name);
  key_.push_back(char(type));
  for (const Field& f : fields) {
    const std::string_view n = std::string_view(f.Name).substr(0, kMaxEncodedString);
    const uint32_t len = uint32_t(n.size());
    // The length in front keeps neighbouring field names from running together; a 3-byte name puts
    // 3, 0, 0, 0 here.
    key_.append({char(len), char(len >> 8), char(len >> 16), char(len >> 24)});
    key_.append(n);
    key_.push_back(char(f.VType));
  }
  // Offsets are signed: with a base of 100, second 103 goes to bucket 3 and second 98 to bucket
  // -2.
  Bucket& bucket = buckets_[unix_s - base_s_];
  auto it = bucket.series.find(key_);
  if (it == bucket.series.end()) {
    it = bucket.series.emplace(key_, Series{}).first;
    it->second.buf.reserve(kSeriesBufferSize);
  }
  Series& s = it->second;
  if (!bucket.initialized || s.buf.empty()) {
    s.buf.clear();
    s.count = 0;
    WriteBlockHeader(s.buf, version_, name, type, fields, unix_s);
    s.idle = 0;
  }
  bucket.initialized = true;
  // A rehash does not move the map's elements, so this pointer holds until Clear, which resets it
  // before erasing series.
  current_ = &s;
}

void FlatMetrics::CommitMeasurement() {
  // The header's bytes count only once a first measurement arrives, as Body leaves out blocks
  // whose count is 0.
  if (current_->count == 0) {
    size_ += current_->buf.size();
    ++metric_count_;
  }
  ++current_->count;
  ++series_count_;
  Append(current_->buf, scratch_);
  size_ += scratch_.size();
}

ByteView FlatMetrics::Body() {
  body_.clear();
  for (auto& [offset, bucket] : buckets_) {
    if (!bucket.initialized) continue;
    for (auto& [key, s] : bucket.series) {
      if (s.count == 0) continue;
      FillBackUint32(s.buf, kBlockLengthAt, uint32_t(s.buf.size()));
      FillBackUint32(s.buf, kBlockCountAt, s.count);
      Append(body_, s.buf);
    }
  }
  return body_;
}

void FlatMetrics::Clear() {
  size_ = 0;
  metric_count_ = 0;
  series_count_ = 0;
  current_ = nullptr;
  has_base_ = false;
  base_s_ = 0;
  body_.clear();
  for (auto bit = buckets_.begin(); bit != buckets_.end();) {
    Bucket& bucket = bit->second;
    for (auto sit = bucket.series.begin(); sit != bucket.series.end();) {
      // Writing a block header sets idle to 0, so the fifth Clear after the last header erases the
      // series.
      if (++sit->second.idle > kMaxIdleCycles) {
        sit = bucket.series.erase(sit);
      } else {
        ++sit;
      }
    }
    if (bucket.initialized) {
      for (auto& [key, s] : bucket.series) {
        s.count = 0;
        if (s.buf.capacity() > kSeriesBufferKeep) {
          Bytes fresh;
          fresh.reserve(kSeriesBufferAfterShrink);
          s.buf.swap(fresh);
        } else {
          s.buf.clear();
        }
      }
      bucket.initialized = false;
    }
    if (bucket.series.empty()) {
      bit = buckets_.erase(bit);
    } else {
      ++bit;
    }
  }
}

void FlatMetrics::Reset() {
  Clear();
  buckets_.clear();
}

size_t FlatMetrics::StoredSeries() const {
  size_t n = 0;
  for (const auto& [offset, bucket] : buckets_) n += bucket.series.size();
  return n;
}

}  // namespace qarn::metrics_codec
