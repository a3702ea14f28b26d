// The blocks of a message body, as a FlatMessage fills them: a block names a
// metric (type, name, fields) and holds its measurements. Two stores share
// one interface: BlockList keeps the blocks in the order they are opened;
// FlatMetrics (flat_metrics.h) merges the measurements of one metric at one
// second into one block.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "services/metrics_codec/layout.h"
#include "services/metrics_codec/wire.h"

namespace qarn::metrics_codec {

class BlockStore {
 public:
  virtual ~BlockStore() = default;

  // Opens the block of a metric (merging: finds it); the measurements that
  // follow go into it.
  virtual void AppendMetric(std::string_view name, MType type, std::span<const Field> fields, int64_t unix_s) = 0;
  // A measurement is written into MeasurementBuffer, then committed to the
  // open block. Only with a block open.
  virtual Bytes& MeasurementBuffer() = 0;
  virtual void CommitMeasurement() = 0;
  // Whether a block is open for measurements.
  virtual bool HasSeries() const = 0;
  // need: the next measurement needs an AppendMetric first. Not needed: the
  // block opened last takes measurements again (BlockList only; the merging
  // store has forgotten it).
  virtual void NeedMetricFirst(bool need) = 0;
  // Every block with a measurement, lengths and counts filled in; valid
  // until the store changes.
  virtual ByteView Body() = 0;
  // Starts the next cycle of the message.
  virtual void Clear() = 0;

  // Body bytes, blocks and measurements so far.
  virtual size_t size() const = 0;
  virtual int metric_count() const = 0;
  virtual int series_count() const = 0;
};

// Writes a block's header: length and count as zeros (filled in when the
// block closes), type, name hash, version 4's time, name, fields.
void WriteBlockHeader(Bytes& out, CodecVersion v, std::string_view name, MType type,
                      std::span<const Field> fields, int64_t unix_s);
// Size of a block header: BlockFixedSize, plus the name, plus kFieldFixed and
// the name per field (names as written, at most 255 bytes).
size_t MetricHeaderSize(CodecVersion v, std::string_view name, std::span<const Field> fields);

// Blocks one after another, each measurement written straight into the body.
class BlockList final : public BlockStore {
 public:
  explicit BlockList(CodecVersion v) : version_(v) {}

  void AppendMetric(std::string_view name, MType type, std::span<const Field> fields, int64_t unix_s) override;
  Bytes& MeasurementBuffer() override { return body_; }
  void CommitMeasurement() override {
    ++block_count_;
    ++series_count_;
  }
  bool HasSeries() const override { return has_block_ && open_; }
  void NeedMetricFirst(bool need) override { open_ = !need; }
  ByteView Body() override;
  void Clear() override;

  size_t size() const override { return body_.size(); }
  int metric_count() const override { return metric_count_; }
  int series_count() const override { return series_count_; }

 private:
  void CloseBlock();

  CodecVersion version_;
  Bytes body_;
  size_t block_pos_ = 0;
  uint32_t block_count_ = 0;
  bool has_block_ = false;
  bool open_ = false;
  int metric_count_ = 0;
  int series_count_ = 0;
};

}  // namespace qarn::metrics_codec
