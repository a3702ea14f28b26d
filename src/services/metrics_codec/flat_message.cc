#include "services/metrics_codec/flat_message.h"

#include <algorithm>
#include <bit>
#include <mutex>

#include "services/metrics_codec/chars.h"

namespace qarn::metrics_codec {
namespace {

constexpr size_t kSeriesBufferSize = 1024;
constexpr size_t kSeriesBufferKeep = 0x1FFFFF;
constexpr size_t kSeriesBufferAfterShrink = 256;
constexpr int kMaxIdleCycles = 4;

int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string_view Cut(std::string_view s) { return s.substr(0, kMaxEncodedString); }

// Block header: length and count (filled in when the block closes), type,
// name hash, version 4 time, name, field count, fields.
void WriteBlockHeader(Bytes& out, CodecVersion v, std::string_view name, MType type,
                      std::span<const Field> fields, int64_t unix_s) {
  AppendU32Le(out, 0);
  AppendU32Le(out, 0);
  out.push_back(uint8_t(type));
  AppendU32Le(out, HashName(Cut(name)));
  if (v == CodecVersion::kV4) AppendU64Le(out, uint64_t(unix_s));
  EncodeStr(out, name);
  AppendU32Le(out, uint32_t(fields.size()));
  for (const Field& f : fields) {
    EncodeStr(out, f.Name);
    out.push_back(uint8_t(f.VType));
  }
}

void AppendF64(Bytes& out, double v) { AppendU64Le(out, std::bit_cast<uint64_t>(v)); }

}  // namespace

size_t MetricHeaderSize(CodecVersion v, std::string_view name, std::span<const Field> fields) {
  size_t n = (v == CodecVersion::kV3 ? 21 : 29) + Cut(name).size();
  for (const Field& f : fields) n += 5 + Cut(f.Name).size();
  return n;
}

// ---------------------------------------------------------------------------
// FlatMetrics

Status FlatMetrics::AppendMetric(std::string_view name, MType type, std::span<const Field> fields,
                                 int64_t unix_s) {
  if (!has_base_) {
    base_s_ = unix_s;
    has_base_ = true;
  }
  key_.clear();
  key_.append(name);
  key_.push_back(char(type));
  for (const Field& f : fields) {
    const std::string_view n = Cut(f.Name);
    const uint32_t len = uint32_t(n.size());
    key_.append({char(len), char(len >> 8), char(len >> 16), char(len >> 24)});
    key_.append(n);
    key_.push_back(char(f.VType));
  }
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
  current_ = &s;
  return {};
}

Status FlatMetrics::AppendMeasurement(ByteView measurement) {
  if (current_ == nullptr) return Fail("metric_header_missing");
  if (current_->count == 0) {
    size_ += current_->buf.size();
    ++metric_count_;
  }
  ++current_->count;
  ++series_count_;
  Append(current_->buf, measurement);
  size_ += measurement.size();
  return {};
}

void FlatMetrics::EncodeInto(Bytes& body) {
  for (auto& [offset, bucket] : buckets_) {
    if (!bucket.initialized) continue;
    for (auto& [key, s] : bucket.series) {
      if (s.count == 0) continue;
      FillBackUint32(s.buf, 0, uint32_t(s.buf.size()));
      FillBackUint32(s.buf, 4, s.count);
      Append(body, s.buf);
    }
  }
}

void FlatMetrics::Clear() {
  size_ = 0;
  metric_count_ = 0;
  series_count_ = 0;
  current_ = nullptr;
  has_base_ = false;
  base_s_ = 0;
  for (auto bit = buckets_.begin(); bit != buckets_.end();) {
    Bucket& bucket = bit->second;
    for (auto sit = bucket.series.begin(); sit != bucket.series.end();) {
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

// ---------------------------------------------------------------------------
// FlatMessage

FlatMessage::FlatMessage(CodecVersion version) : version_(version) {}
FlatMessage::~FlatMessage() = default;

size_t FlatMessage::HeaderSize() const {
  if (version_ == CodecVersion::kV3) {
    return kHeaderFixedV3 + Cut(tenant_).size() + Cut(account_).size() + Cut(project_).size() +
           Cut(sdk_version_).size();
  }
  size_t n = kHeaderFixedV4 + Cut(tenant_).size() + Cut(sdk_version_).size() + 4;
  for (const std::string& s : tags_) n += EncodedStrSize(s);
  return n;
}

size_t FlatMessage::BodySize() const { return flat_ ? flat_->size() : body_.size(); }

size_t FlatMessage::Size() const {
  if (GetSeriesCount() == 0) return 0;
  return HeaderSize() + BodySize();
}

int FlatMessage::GetMetricCount() const { return flat_ ? flat_->metric_count() : metric_count_; }
int FlatMessage::GetSeriesCount() const { return flat_ ? flat_->series_count() : series_count_; }

bool FlatMessage::IsSeriesAppendable() const {
  if (flat_) return flat_->HasSeries();
  return header_appended_ && has_block_;
}

std::string FlatMessage::GetProject() const {
  if (version_ == CodecVersion::kV3) return project_;
  return tags_.size() >= 4 ? tags_[3] : std::string();
}

Time FlatMessage::GetTimestamp() const {
  if (version_ == CodecVersion::kV4) return Time{};
  return Time{std::chrono::seconds(timestamp_s_)};
}
Time FlatMessage::GetClientTimestamp() const {
  if (version_ == CodecVersion::kV3) return Time{};
  return Time{std::chrono::milliseconds(client_ms_)};
}
Time FlatMessage::GetGatewayTimestamp() const {
  if (version_ == CodecVersion::kV3) return Time{};
  return Time{std::chrono::milliseconds(gateway_ms_)};
}
Status FlatMessage::SetTimestamp(Time t) {
  if (version_ == CodecVersion::kV3) timestamp_s_ = UnixSeconds(t);
  return {};
}
Status FlatMessage::SetClientTimestamp(Time t) {
  if (version_ == CodecVersion::kV4) client_ms_ = UnixMillis(t);
  return {};
}
Status FlatMessage::SetGatewayTimestamp(Time t) {
  if (version_ == CodecVersion::kV4) gateway_ms_ = UnixMillis(t);
  return {};
}

Status FlatMessage::SetDcHost(std::string_view dc, std::string_view host) {
  bool ok = true;
  if (IsValidTagValue(dc)) dc_ = dc; else ok = false;
  if (IsValidTagValue(host)) host_ = host; else ok = false;
  if (!dc_.empty() && !host_.empty()) flags_ |= kDcHostFlag;
  if (!ok) return Fail("invalid string");
  return {};
}

Status FlatMessage::SetTenant(std::string_view tenant) {
  tenant_ = tenant;
  return {};
}

Status FlatMessage::SetProperties(const std::vector<std::string>& nv) {
  if (nv.empty() || nv.size() % 2 != 0) {
    return Fail("the count of properties must be even: " + std::to_string(nv.size()));
  }
  for (size_t i = 0; i < nv.size(); i += 2) {
    const std::string& name = nv[i];
    const std::string& value = nv[i + 1];
    if (name == "dc") {
      dc_ = value;
    } else if (name == "host") {
      host_ = value;
    } else if (name == "sdk") {
      sdk_version_ = value;
    } else if (name == "tenant") {
      tenant_ = value;
    } else if (version_ == CodecVersion::kV3) {
      if (name == "account_id") account_ = value;
      if (name == "project_id") project_ = value;
    } else if (name == "account_id" && tags_.size() >= 2) {
      tags_.insert(tags_.begin(), {name, value});
    } else if (name == "project_id" && tags_.size() >= 4) {
      tags_.insert(tags_.begin() + 2, {name, value});
    } else {
      tags_.push_back(name);
      tags_.push_back(value);
    }
  }
  return {};
}

void FlatMessage::SetNeedAppendMetricNameFirst(bool need) {
  if (need && flat_) flat_->ForgetSeries();
  header_appended_ = !need;
}

void FlatMessage::CloseBlock() {
  if (!has_block_) return;
  FillBackUint32(body_, block_pos_, uint32_t(body_.size() - block_pos_));
  FillBackUint32(body_, block_pos_ + 4, block_count_);
}

Status FlatMessage::AppendMetric(std::string_view name, MType type, std::span<const Field> fields,
                                 Time t) {
  if (!no_check_) {
    if (!IsValidName(name)) return Fail("invalid metric name: " + Printable(name));
    if (Size() + MetricHeaderSize(version_, name, fields) > kMaxMessageSize) {
      return Fail("too_large_message");
    }
  }
  if (fields.size() > kMaxFields) return Fail("too_many_fields");
  switch (type) {
    case 5: multi_field_ = true; expected_values_ = 10; break;
    case 6:
    case 7: multi_field_ = true; expected_values_ = fields.size(); break;
    case 8: multi_field_ = true; expected_values_ = 3; break;
    default: multi_field_ = false; expected_values_ = 0; break;
  }
  const int64_t unix_s = UnixSeconds(t);
  if (flat_) return flat_->AppendMetric(name, type, fields, unix_s);

  CloseBlock();
  block_pos_ = body_.size();
  block_count_ = 0;
  has_block_ = true;
  WriteBlockHeader(body_, version_, name, type, fields, unix_s);
  ++metric_count_;
  header_appended_ = true;
  return {};
}

Status FlatMessage::CheckMeasurementPreconditions(size_t value_count, bool raw) const {
  if (value_count > kMaxValues) return Fail("too_many_values");
  if (flat_ ? !flat_->HasSeries() : !(header_appended_ && has_block_)) {
    return Fail("metric_header_missing");
  }
  if (version_ == CodecVersion::kV3 && multi_field_ && value_count != expected_values_) {
    if (raw) return Fail("field_count_not_match");
    return Fail("field_count_not_match, " + std::to_string(value_count) + ", " +
                std::to_string(expected_values_));
  }
  if (!no_check_ && Size() > kMaxMessageSize) return Fail("too_large_message");
  return {};
}

void FlatMessage::CheckTags(Tags& tags, bool sorted) const {
  const auto has = [&](std::string_view key) {
    return std::any_of(tags.begin(), tags.end(), [&](const Tag& t) { return t.Key == key; });
  };
  // A list that lacks its "dc" or "host" tag is sorted whether or not one is
  // added: only a list that carries both keeps the caller's word that it is
  // already in order.
  bool need_sort = !sorted;
  if (!has("dc")) {
    if (!dc_.empty()) tags.push_back({"dc", dc_});
    need_sort = true;
  }
  if (!has("host")) {
    if (!host_.empty()) tags.push_back({"host", host_});
    need_sort = true;
  }
  if (need_sort) {
    std::stable_sort(tags.begin(), tags.end(),
                     [](const Tag& a, const Tag& b) { return a.Key < b.Key; });
  }
}

Status FlatMessage::AppendMeasurement(int32_t tag_hash, ByteView encoded_tags,
                                      std::span<const int32_t> field_indexes,
                                      std::span<const double> values) {
  if (auto st = CheckMeasurementPreconditions(values.size(), false); !st) return st;
  if (dc_.empty() || host_.empty()) {
    return AppendEncoded(uint32_t(tag_hash), encoded_tags, field_indexes, values);
  }
  if (encoded_tags.size() < 4) return Fail("no_enough_bytes_for_a_string_array");
  if (version_ == CodecVersion::kV3) {
    // The encoded tags gain four strings: the count grows by 4 and the hash
    // goes on over them (an empty list, whose hash is 0, starts afresh).
    const uint32_t count = LoadU32Le(encoded_tags.data());
    if (count > kMaxArrayEntries - 4) return Fail("too_many_strings_in_the_array");
    tag_scratch_.clear();
    AppendU32Le(tag_scratch_, count + 4);
    Append(tag_scratch_, encoded_tags.subspan(4));
    uint32_t h = count == 0 ? kFnvOffset : uint32_t(tag_hash);
    for (std::string_view s : {std::string_view("dc"), std::string_view(dc_),
                               std::string_view("host"), std::string_view(host_)}) {
      EncodeStr(tag_scratch_, s);
      h = FnvAdd(h, Cut(s));
    }
    return AppendEncoded(h, tag_scratch_, field_indexes, values);
  }
  std::vector<std::string_view> strs;
  auto used = DecodeStrArray(encoded_tags, strs);
  if (!used) return Fail(used.error());
  if (*used != encoded_tags.size()) return Fail("tags length not match");
  auto tags = BuildTsFromStrArray(strs);
  if (!tags) return Fail(tags.error());
  CheckTags(*tags, true);
  tag_scratch_.clear();
  if (auto st = EncodeTags(tag_scratch_, *tags); !st) return st;
  return AppendEncoded(HashTags(*tags), tag_scratch_, field_indexes, values);
}

Status FlatMessage::AppendRawMeasurement(Tags tags, bool sorted,
                                         std::span<const int32_t> field_indexes,
                                         std::span<const double> values) {
  if (auto st = CheckMeasurementPreconditions(values.size(), true); !st) return st;
  CheckTags(tags, sorted);
  tag_scratch_.clear();
  if (auto st = EncodeTags(tag_scratch_, tags); !st) return st;
  return AppendEncoded(HashTags(tags), tag_scratch_, field_indexes, values);
}

Status FlatMessage::AppendEncoded(uint32_t tag_hash, ByteView tags,
                                  std::span<const int32_t> field_indexes,
                                  std::span<const double> values) {
  Bytes& out = flat_ ? scratch_ : body_;
  if (flat_) scratch_.clear();
  AppendU32Le(out, tag_hash);
  Append(out, tags);
  if (version_ == CodecVersion::kV4) {
    AppendU32Le(out, uint32_t(field_indexes.size()));
    for (int32_t i : field_indexes) AppendU32Le(out, uint32_t(i));
  }
  AppendU32Le(out, uint32_t(values.size()));
  for (double v : values) {
    AppendU32Le(out, 8);
    AppendF64(out, v);
  }
  if (flat_) return flat_->AppendMeasurement(scratch_);
  ++block_count_;
  ++series_count_;
  return {};
}

void FlatMessage::EncodeHeader() {
  header_.clear();
  uint8_t zero8[8] = {};
  AppendU64Le(header_, kMessageMagic);
  header_.push_back(uint8_t(version_));
  Append(header_, ByteView(zero8, 4));  // body offset
  Append(header_, ByteView(zero8, 4));  // body length
  header_.push_back(0);                 // compress mode: none
  Append(header_, ByteView(zero8, 4));  // compressed / uncompressed length
  if (version_ == CodecVersion::kV3) {
    AppendU64Le(header_, uint64_t(timestamp_s_));
  } else {
    AppendU64Le(header_, uint64_t(client_ms_));
    AppendU64Le(header_, uint64_t(gateway_ms_));
  }
  AppendU32Le(header_, uint32_t(flags_));
  AppendU32Le(header_, uint32_t(GetMetricCount()));
  if (version_ == CodecVersion::kV3) {
    EncodeStr(header_, tenant_);
    EncodeStr(header_, account_);
    EncodeStr(header_, project_);
  } else {
    AppendU32Le(header_, uint32_t(GetSeriesCount()));
    EncodeStr(header_, tenant_);
    AppendU32Le(header_, uint32_t(tags_.size()));
    for (const std::string& s : tags_) EncodeStr(header_, s);
  }
  EncodeStr(header_, sdk_version_);
}

Status FlatMessage::Encode(Bytes& out) {
  if (GetSeriesCount() == 0) return {};
  if (flat_) {
    body_.clear();
    flat_->EncodeInto(body_);
  } else {
    CloseBlock();
  }
  EncodeHeader();
  const size_t fixed = version_ == CodecVersion::kV3 ? kHeaderFixedV3 : kHeaderFixedV4;
  if (header_.size() < fixed) return Fail("message header is empty or too short");
  FillBackUint32(header_, 9, uint32_t(header_.size()));
  FillBackUint32(header_, 13, uint32_t(body_.size()));
  if (version_ == CodecVersion::kV4) FillBackUint32(header_, 18, uint32_t(body_.size()));
  out.reserve(out.size() + header_.size() + body_.size());
  Append(out, header_);
  Append(out, body_);
  return {};
}

void FlatMessage::Clear() {
  header_.clear();
  body_.clear();
  metric_count_ = 0;
  series_count_ = 0;
  block_pos_ = 0;
  block_count_ = 0;
  has_block_ = false;
  header_appended_ = false;
  expected_values_ = 0;
  multi_field_ = false;
  if (flat_) flat_->Clear();
}

void FlatMessage::Reset() {
  Clear();
  flat_.reset();
  timestamp_s_ = client_ms_ = gateway_ms_ = 0;
  flags_ = kDefaultFlags;
  series_mergeable_ = false;
  dc_.clear();
  host_.clear();
  no_check_ = false;
  tenant_ = "default";
  account_.clear();
  project_.clear();
  tags_.clear();
  sdk_version_.clear();
}

// ---------------------------------------------------------------------------
// Pools

namespace {
constexpr size_t kMaxPooledBuilders = 32;

struct BuilderPool {
  std::mutex mu;
  std::vector<std::unique_ptr<FlatMessage>> free[2];
};
// Leaked on purpose: builders may be recycled by threads that outlive main.
BuilderPool& Builders() {
  static BuilderPool* pool = new BuilderPool;
  return *pool;
}
size_t Slot(CodecVersion v) { return v == CodecVersion::kV3 ? 0 : 1; }
}  // namespace

std::unique_ptr<FlatMessage> NewFlatMessage(CodecVersion v,
                                            const std::vector<FlatMessage::Option>& options) {
  std::unique_ptr<FlatMessage> m;
  {
    BuilderPool& pool = Builders();
    std::lock_guard lock(pool.mu);
    auto& free = pool.free[Slot(v)];
    if (!free.empty()) {
      m = std::move(free.back());
      free.pop_back();
    }
  }
  if (!m) m = std::make_unique<FlatMessage>(v);
  m->Reset();
  for (const auto& opt : options) {
    if (!opt) continue;
    if (auto st = opt(*m); !st) DiagLine("failed to execute option: " + st.error().message);
  }
  if (!m->dc_.empty() && !m->host_.empty()) m->flags_ |= kDcHostFlag;
  if (m->series_mergeable_) m->flat_ = std::make_unique<FlatMetrics>(v);
  return m;
}

void Recycle(std::unique_ptr<FlatMessage> m) {
  if (!m) return;
  m->Clear();
  BuilderPool& pool = Builders();
  std::lock_guard lock(pool.mu);
  auto& free = pool.free[Slot(m->Version())];
  if (free.size() < kMaxPooledBuilders) free.push_back(std::move(m));
}

FlatMessage::Option WithProperties(std::vector<std::string> name_values) {
  return [nv = std::move(name_values)](FlatMessage& m) { return m.SetProperties(nv); };
}
FlatMessage::Option WithNoCheck(bool no_check) {
  return [no_check](FlatMessage& m) -> Status { m.SetNoCheck(no_check); return {}; };
}
FlatMessage::Option WithSeriesMergeable(bool on) {
  return [on](FlatMessage& m) -> Status { m.SetSeriesMergeable(on); return {}; };
}

}  // namespace qarn::metrics_codec
