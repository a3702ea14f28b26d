// FlatMessage builds one message for the local metrics agent: a header and a
// body of metric blocks, each naming a metric (type, name, fields) followed by
// its measurements (tag hash, tags, field indexes in version 4, values).
//
// Codec versions 3 and 4 differ in their header (version 4 carries client
// and gateway times in milliseconds, a tag list and a measurement count) and
// in their blocks (a per-block time and per-measurement field indexes).
//
// With series merging on, measurements of the same metric (name, type and
// fields) appended at the same second of a cycle share one block, whatever
// order they arrive in; the store keeps its buffers between cycles.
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
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "services/metrics_codec/wire.h"

namespace qarn::metrics_codec {

using Time = std::chrono::system_clock::time_point;

enum class CodecVersion : uint8_t { kV3 = 3, kV4 = 4 };

inline constexpr uint64_t kMessageMagic = 0x6D65747269637332ull;
inline constexpr size_t kMaxMessageSize = 0x27FFF;
inline constexpr size_t kMaxFields = 1024;
inline constexpr size_t kMaxValues = 1024;
inline constexpr int32_t kDefaultFlags = 3;
inline constexpr int32_t kDcHostFlag = 4;
inline constexpr size_t kHeaderFixedV3 = 54;
inline constexpr size_t kHeaderFixedV4 = 58;

// Size of a block header: 21 (version 3) or 29 (version 4), plus the name,
// plus 5 and the name per field.
size_t MetricHeaderSize(CodecVersion v, std::string_view name, std::span<const Field> fields);

class FlatMetrics;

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
  const FlatMetrics* merging_store() const { return flat_.get(); }

 private:
  friend std::unique_ptr<FlatMessage> NewFlatMessage(CodecVersion, const std::vector<Option>&);

  size_t HeaderSize() const;
  size_t BodySize() const;
  Status CheckMeasurementPreconditions(size_t value_count, bool raw) const;
  // Adds dc and host to `tags` the way raw measurements get them, sorting
  // when the list changed or the caller did not sort it.
  void CheckTags(Tags& tags, bool sorted) const;
  Status AppendEncoded(uint32_t tag_hash, ByteView tags, std::span<const int32_t> field_indexes,
                       std::span<const double> values);
  void CloseBlock();
  void EncodeHeader();

  CodecVersion version_;
  Bytes header_;
  Bytes body_;
  Bytes scratch_;       // one measurement, before it joins a block
  Bytes tag_scratch_;   // re-encoded tags
  std::unique_ptr<FlatMetrics> flat_;

  int64_t timestamp_s_ = 0;   // version 3
  int64_t client_ms_ = 0;     // version 4
  int64_t gateway_ms_ = 0;    // version 4
  int32_t flags_ = kDefaultFlags;
  int metric_count_ = 0;
  int series_count_ = 0;
  size_t block_pos_ = 0;
  uint32_t block_count_ = 0;
  bool has_block_ = false;
  size_t expected_values_ = 0;
  bool multi_field_ = false;
  bool header_appended_ = false;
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

// The store of merged series behind a FlatMessage.
class FlatMetrics {
 public:
  explicit FlatMetrics(CodecVersion v) : version_(v) {}

  Status AppendMetric(std::string_view name, MType type, std::span<const Field> fields, int64_t unix_s);
  Status AppendMeasurement(ByteView measurement);
  void EncodeInto(Bytes& body);
  void Clear();
  void Reset();
  // Forgets the series in use and the base time.
  void ForgetSeries() { current_ = nullptr; has_base_ = false; }

  bool HasSeries() const { return current_ != nullptr; }
  size_t size() const { return size_; }
  int metric_count() const { return metric_count_; }
  int series_count() const { return series_count_; }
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
  size_t size_ = 0;
  int metric_count_ = 0;
  int series_count_ = 0;
};

}  // namespace qarn::metrics_codec
