// FlatMessage builds one message for the local metrics agent: a header and a
// body of metric blocks, each naming a metric (type, name, fields) followed by
// its measurements (tag hash, tags, field indexes in version 4, values).
// Integers are little-endian; str, str array and value are the primitives of
// wire.h; the offsets and sizes are named in layout.h.
//
// Header, version 3:
//   8    magic 0x6D65747269637332
//   1    codec version, 3
//   4    body offset (= header length)
//   4    body length
//   1    compress mode, 0 (none)
//   4    compressed length, 0
//   8    time, Unix seconds
//   4    flags (kDefaultFlags, kDcHostFlag when dc and host are set)
//   4    metric (block) count
//   str  tenant
//   str  account
//   str  project
//   str  SDK version
//
// Header, version 4:
//   8    magic 0x6D65747269637332
//   1    codec version, 4
//   4    body offset (= header length)
//   4    body length
//   1    compress mode, 0 (none)
//   4    uncompressed body length (= body length)
//   8    client time, Unix milliseconds
//   8    gateway time, Unix milliseconds
//   4    flags
//   4    metric (block) count
//   4    series count: the measurements of all blocks
//   str  tenant
//   str array  header tags: name, value, ...
//   str  SDK version
//
// Block (both versions):
//   4    block length, this field included
//   4    measurement count
//   1    metric type (mtype in layout.h)
//   4    FNV-1a hash of the name
//   8    version 4 only: block time, Unix seconds
//   str  name
//   4    field count, then per field a str name and a u8 value type
// then per measurement:
//   4    FNV-1a hash of the tag bytes
//   str array  tags: key, value, ...
//   4 + 4*k    version 4 only: field index count k and the indexes
//   4 + 12*v   value count v and the values
//
// In version 3 a timer block holds ten values per measurement, a delta
// counter three, a histogram or multi-field block one per field.
//
// With series merging on, measurements of the same metric (name, type and
// fields) appended at the same second of a cycle share one block, whatever
// order they arrive in (FlatMetrics); without it blocks follow one another
// as they are opened (BlockList).
//
// A builder is used by one thread at a time. Builders come from a pool per
// version (NewFlatMessage) and go back with Recycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "services/metrics_codec/block_store.h"
#include "services/metrics_codec/flat_metrics.h"
#include "services/metrics_codec/layout.h"
#include "services/metrics_codec/wire.h"

namespace qarn::metrics_codec {

using Time = std::chrono::system_clock::time_point;

// What a builder accepts (with checks on, the message size too).
inline constexpr size_t kMaxMessageSize = 0x27FFF;
inline constexpr size_t kMaxFields = 1024;
inline constexpr size_t kMaxValues = 1024;

class FlatMessage {
 public:
  using Option = std::function<Status(FlatMessage&)>;

  explicit FlatMessage(CodecVersion version);
  ~FlatMessage();
  FlatMessage(const FlatMessage&) = delete;
  FlatMessage& operator=(const FlatMessage&) = delete;

  CodecVersion Version() const { return version_; }

  Status AppendMetric(std::string_view name, MType type, std::span<const Field> fields, Time t);
  // `encoded_tags` is a str array of key/value strings whose FNV-1a hash is
  // `tag_hash`. Field indexes are written in version 4 only.
  Status AppendMeasurement(int32_t tag_hash, ByteView encoded_tags,
                           std::span<const int32_t> field_indexes, std::span<const double> values);
  Status AppendRawMeasurement(Tags tags, bool sorted, std::span<const int32_t> field_indexes,
                              std::span<const double> values);

  // Appends the encoded message to `out`; leaves `out` alone when the message
  // holds no measurement.
  Status Encode(Bytes& out);

  void Clear();
  void Reset();

  Time GetTimestamp() const;
  Time GetClientTimestamp() const;
  Time GetGatewayTimestamp() const;
  Status SetTimestamp(Time t);
  Status SetClientTimestamp(Time t);
  Status SetGatewayTimestamp(Time t);

  int32_t GetFlags() const { return flags_; }
  Status SetFlags(int32_t flags) { flags_ = flags; return {}; }
  Status SetDcHost(std::string_view dc, std::string_view host);
  Status SetProperties(const std::vector<std::string>& name_values);
  Status SetTenant(std::string_view tenant);
  void SetNeedAppendMetricNameFirst(bool need);
  void SetNoCheck(bool no_check) { no_check_ = no_check; }
  void SetSeriesMergeable(bool on) { series_mergeable_ = on; }

  int GetMetricCount() const;
  int GetSeriesCount() const;
  std::string GetProject() const;
  // True when a measurement can be appended now without a new metric header.
  bool IsSeriesAppendable() const;
  size_t Size() const;

  // The store of merged series, or null with merging off (for tests).
  const FlatMetrics* merging_store() const { return merged_.get(); }

 private:
  friend std::unique_ptr<FlatMessage> NewFlatMessage(CodecVersion, const std::vector<Option>&);

  size_t HeaderSize() const;
  Status CheckMeasurementPreconditions(size_t value_count, bool raw) const;
  // Adds dc and host to `tags` the way raw measurements get them, sorting
  // when the list changed or the caller did not sort it.
  void CheckTags(Tags& tags, bool sorted) const;
  Status AppendEncoded(uint32_t tag_hash, ByteView tags, std::span<const int32_t> field_indexes,
                       std::span<const double> values);
  void EncodeHeader();

  CodecVersion version_;
  Bytes header_;
  Bytes tag_scratch_;   // re-encoded tags
  // The body: blocks in order, or merged when series merging is on.
  BlockList list_;
  std::unique_ptr<FlatMetrics> merged_;
  // Calls `f` with the store in use as its own (final) type, so that the
  // calls on every measurement's path are direct.
  template <typename F>
  decltype(auto) WithBlocks(F&& f) {
    return merged_ ? f(*merged_) : f(list_);
  }
  template <typename F>
  decltype(auto) WithBlocks(F&& f) const {
    return merged_ ? f(std::as_const(*merged_)) : f(list_);
  }

  int64_t timestamp_s_ = 0;   // version 3
  int64_t client_ms_ = 0;     // version 4
  int64_t gateway_ms_ = 0;    // version 4
  int32_t flags_ = kDefaultFlags;
  size_t expected_values_ = 0;  // version 3: values per measurement of a multi-value block
  bool multi_field_ = false;
  bool series_mergeable_ = false;
  std::string dc_;
  std::string host_;
  bool no_check_ = false;

  std::string tenant_ = "default";
  std::string account_;             // version 3
  std::string project_;             // version 3
  std::vector<std::string> tags_;   // version 4 header tags: name, value, ...
  std::string sdk_version_;
};

// Builders from the version's pool, reset, with `options` applied in order (a
// failing option is reported on the diagnostic stream and skipped).
std::unique_ptr<FlatMessage> NewFlatMessage(CodecVersion v,
                                            const std::vector<FlatMessage::Option>& options = {});
void Recycle(std::unique_ptr<FlatMessage> m);

FlatMessage::Option WithProperties(std::vector<std::string> name_values);
FlatMessage::Option WithNoCheck(bool no_check);
FlatMessage::Option WithSeriesMergeable(bool on);

}  // namespace qarn::metrics_codec
