// Packing of a client's series into agent messages, once per interval.
//
// A packer owns its messages (codec version 4: one; version 3: two, the
// second stamped one interval earlier for initial values), fills them from
// every metric's series and hands each finished message, encoded, to a
// PacketSink. A message is sent early once it reaches the client's message
// size limit, so packets stay near that size.
//
// One sending pass runs at a time per packer; emission may go on meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "services/metrics_codec/flat_message.h"
#include "services/metrics_sdk/metric.h"

namespace qarn::metrics_sdk {

using Time = metrics_codec::Time;

// Where finished packets go (the agent transport). A packet is only valid
// during the call.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual Status Write(ByteView packet) = 0;
};

struct PackStats {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t metrics = 0;  // metric blocks
  uint64_t series = 0;   // measurements
  uint64_t failed = 0;   // packets the sink refused or that did not encode
};

class Packer {
 public:
  using Clock = std::function<Time()>;
  Packer(const ClientSettings& settings, PacketSink& sink, Clock now = [] { return std::chrono::system_clock::now(); });
  ~Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // One sending pass: stamps the messages with `send_time`, packs every
  // metric's series, then sends what is left, last message first.
  void Send(Time send_time, std::span<const std::shared_ptr<MetricImpl>> metrics);

  const PackStats& stats() const { return stats_; }

 private:
  void PackMetric(MetricImpl& m);
  void PackSeries(MetricImpl& m, Series& s);
  void PackAggregate(MetricImpl& m, Aggregate& a, ByteView tags, int32_t hash);
  // All aggregates of a multi-field series as one measurement.
  void PackFields(const MetricCore& core, Series& s, ByteView tags, int32_t hash);
  // Appends one block of one measurement to message `msg`.
  void Append(size_t msg, std::string_view name, Kind kind, std::span<const metrics_codec::Field> fields,
              Time t, int32_t hash, ByteView tags, std::span<const double> values);
  void SetName(const MetricCore& core, std::string_view suffix, std::string_view stat = {});
  void SendMessage(size_t i);

  ClientSettings settings_;
  PacketSink& sink_;
  Clock now_;
  metrics_codec::CodecVersion version_;
  std::vector<std::unique_ptr<metrics_codec::FlatMessage>> messages_;
  Time send_time_{};
  std::chrono::seconds interval_;
  PackStats stats_;
  // Reused between series and passes.
  Bytes packet_;
  Bytes tags_;
  std::string name_;
  std::vector<double> values_;
  std::vector<double> columns_;          // multi-field: a value per column
  std::vector<uint8_t> column_set_;      // multi-field: which columns have one
  std::vector<int32_t> field_indexes_;
  std::vector<metrics_codec::Field> hist_fields_;
};

// Field names of the histogram buckets: "hist:b-<bound>" per bucket, then
// "hist:sum" and "hist:count" (bounds in shortest decimal form).
std::vector<metrics_codec::Field> HistogramFields(std::span<const double> bounds);
// Shortest decimal text that reads back as `v`.
std::string ShortestDecimal(double v);

}  // namespace qarn::metrics_sdk
