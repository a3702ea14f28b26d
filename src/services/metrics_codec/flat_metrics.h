// The merging store behind a FlatMessage with series merging on: the
// measurements of one metric (name, type and fields) at one second of a
// cycle share one block, whatever order they arrive in. Blocks are kept by
// the second's offset from the cycle's first one and by the metric; their
// buffers live on across cycles, and a block unused for more than four
// cycles is dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/bytes.h"
#include "services/metrics_codec/block_store.h"

namespace qarn::metrics_codec {

class FlatMetrics final : public BlockStore {
 public:
  explicit FlatMetrics(CodecVersion v) : version_(v) {}

  void AppendMetric(std::string_view name, MType type, std::span<const Field> fields, int64_t unix_s) override;
  Bytes& MeasurementBuffer() override {
    scratch_.clear();
    return scratch_;
  }
  void CommitMeasurement() override;
  bool HasSeries() const override { return current_ != nullptr; }
  void NeedMetricFirst(bool need) override {
    if (need) ForgetSeries();
  }
  ByteView Body() override;
  void Clear() override;

  size_t size() const override { return size_; }
  int metric_count() const override { return metric_count_; }
  int series_count() const override { return series_count_; }

  // Forgets the series in use and the base time.
  void ForgetSeries() {
    current_ = nullptr;
    has_base_ = false;
  }
  // Clear, and every stored buffer let go.
  void Reset();
  // Series kept across cycles, used or idle.
  size_t StoredSeries() const;

 private:
  struct Series {
    uint32_t count = 0;
    int idle = 0;
    Bytes buf;
  };
  struct Bucket {
    bool initialized = false;
    std::unordered_map<std::string, Series> series;
  };

  CodecVersion version_;
  Series* current_ = nullptr;
  bool has_base_ = false;
  int64_t base_s_ = 0;
  std::unordered_map<int64_t, Bucket> buckets_;
  std::string key_;
  Bytes scratch_;  // one measurement, before it joins its block
  Bytes body_;     // what Body returned last
  size_t size_ = 0;
  int metric_count_ = 0;
  int series_count_ = 0;
};

}  // namespace qarn::metrics_codec
