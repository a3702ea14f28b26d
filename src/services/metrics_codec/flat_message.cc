/*
 * Assembles a metrics message in memory, block by block, and writes it out behind a header.
 * AppendMetric opens a block and notes how many values its measurements should hold;
 * AppendMeasurement and AppendRawMeasurement check against that, settle the dc and host tags and
 * hand the bytes to AppendEncoded, so a metric has to come before its measurements. Block bytes
 * live in list_, or in merged_ when series merging is on, and WithBlocks picks the store. Encode
 * builds the header last, from the fields and counts as they then stand. The pool functions at the
 * end hand out reset builders and take them back.
 */
#include "services/metrics_codec/flat_message.h"

#include <algorithm>
#include <bit>
#include <mutex>

#include "services/metrics_codec/chars.h"

namespace qarn::metrics_codec {
namespace {

// duration_cast drops the fraction toward zero: 1.999 s gives 1, and 1.5 s before the epoch gives
// -1.
int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string_view Cut(std::string_view s) { return s.substr(0, kMaxEncodedString); }

void AppendF64(Bytes& out, double v) { AppendU64Le(out, std::bit_cast<uint64_t>(v)); }

}  // namespace

FlatMessage::FlatMessage(CodecVersion version) : version_(version), list_(version) {}
FlatMessage::~FlatMessage() = default;

// Feeds Size, and through it the size limits; Encode takes the real body offset from the header
// bytes it has built. A change to the fields in EncodeHeader needs a matching change here.
size_t FlatMessage::HeaderSize() const {
  if (version_ == CodecVersion::kV3) {
    return kHeaderFixedV3 + Cut(tenant_).size() + Cut(account_).size() + Cut(project_).size() +
           Cut(sdk_version_).size();
  }
  size_t n = kHeaderFixedV4 + Cut(tenant_).size() + Cut(sdk_version_).size();
  for (const std::string& s : tags_) n += EncodedStrSize(s);
  return n;
}

size_t FlatMessage::Size() const {
  // Without a measurement Encode appends nothing, so the size is 0 even when a metric header has
  // been opened.
  if (GetSeriesCount() == 0) return 0;
  return HeaderSize() + WithBlocks([](const auto& b) { return b.size(); });
}

int FlatMessage::GetMetricCount() const {
  return WithBlocks([](const auto& b) { return b.metric_count(); });
}
int FlatMessage::GetSeriesCount() const {
  return WithBlocks([](const auto& b) { return b.series_count(); });
}

bool FlatMessage::IsSeriesAppendable() const {
  return WithBlocks([](const auto& b) { return b.HasSeries(); });
}

std::string FlatMessage::GetProject() const {
  if (version_ == CodecVersion::kV3) return project_;
  // Read by position, without looking at the name: index 3 is the value of the second pair, so
  // account_id, a1, project_id, p1 gives p1. This depends on the order that SetProperties
  // arranges.
  return tags_.size() >= 4 ? tags_[3] : std::string();
}

// Asking for a time that the version does not carry gives the epoch. The setters mirror this: they
// ignore such a time and still report success.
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

// The two strings are judged separately. An invalid one leaves its earlier value in place while
// the other is still stored, so a failed call may have changed one of them. The flag goes by what
// is stored afterwards, not by this call's arguments.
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
      // A version 3 header has no tag list, so names other than these two are dropped.
      if (name == "account_id") account_ = value;
      if (name == "project_id") project_ = value;
    } else if (name == "account_id" && tags_.size() >= 2) {
      // Keeps account_id and project_id as the first two pairs when other tags came earlier. Given
      // region=eu, account_id=a1, project_id=p1, the list grows from region, eu to account_id, a1,
      // region, eu and ends as account_id, a1, project_id, p1, region, eu.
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
  WithBlocks([need](auto& b) { b.NeedMetricFirst(need); });
}

Status FlatMessage::AppendMetric(std::string_view name, MType type, std::span<const Field> fields,
                                 Time t) {
  // no_check_ lifts the name and size checks only; the field limit after this block holds
  // regardless.
  if (!no_check_) {
    if (!IsValidName(name)) return Fail("invalid metric name: " + Printable(name));
    if (Size() + MetricHeaderSize(version_, name, fields) > kMaxMessageSize) {
      return Fail("too_large_message");
    }
  }
  if (fields.size() > kMaxFields) return Fail("too_many_fields");
  // Reached only once the checks have passed, so a refused metric leaves the previous one and its
  // expected count in force. Types in the default case are single-value and their value count is
  // not compared.
  switch (type) {
    case mtype::kTimer: multi_field_ = true; expected_values_ = kTimerStatCount; break;
    case mtype::kHistogram:
    case mtype::kMultiFields: multi_field_ = true; expected_values_ = fields.size(); break;
    case mtype::kDeltaCounter: multi_field_ = true; expected_values_ = kDeltaStatCount; break;
    default: multi_field_ = false; expected_values_ = 0; break;
  }
  WithBlocks([&](auto& b) { b.AppendMetric(name, type, fields, UnixSeconds(t)); });
  return {};
}

// Shared by both append paths; raw only selects the wording of the count error. The value limit
// and the need for an open block apply even with no_check_ set.
Status FlatMessage::CheckMeasurementPreconditions(size_t value_count, bool raw) const {
  if (value_count > kMaxValues) return Fail("too_many_values");
  if (!IsSeriesAppendable()) return Fail("metric_header_missing");
  // A version 3 measurement has no field indexes to say which fields its values belong to, so the
  // count has to match the block. Version 4 skips this.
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
  // A dc tag already in the list wins over the builder's own; host below works alike.
  if (!has("dc")) {
    if (!dc_.empty()) tags.push_back({"dc", dc_});
    need_sort = true;
  }
  if (!has("host")) {
    if (!host_.empty()) tags.push_back({"host", host_});
    need_sort = true;
  }
  if (need_sort) {
    // With app and zone given and both dc_ and host_ set, the order becomes app, dc, host, zone.
    // The sort is stable, so tags with equal keys keep the order they came in.
    std::stable_sort(tags.begin(), tags.end(),
                     [](const Tag& a, const Tag& b) { return a.Key < b.Key; });
  }
}

Status FlatMessage::AppendMeasurement(int32_t tag_hash, ByteView encoded_tags,
                                      std::span<const int32_t> field_indexes,
                                      std::span<const double> values) {
  if (auto st = CheckMeasurementPreconditions(values.size(), false); !st) return st;
  // Unless both are set there is nothing to add, and the caller's bytes and hash go into the block
  // as they are, without being decoded.
  if (dc_.empty() || host_.empty()) {
    return AppendEncoded(uint32_t(tag_hash), encoded_tags, field_indexes, values);
  }
  // The count is loaded from the first four bytes just below, so they have to exist.
  if (encoded_tags.size() < 4) return Fail("no_enough_bytes_for_a_string_array");
  if (version_ == CodecVersion::kV3) {
    // The encoded tags gain four strings: the count grows by 4 and the hash
    // goes on over them (an empty list, whose hash is 0, starts afresh).
    const uint32_t count = LoadU32Le(encoded_tags.data());
    // Leaves room for the four added strings: one pair, count 2, becomes count 6. Testing before
    // the addition also keeps count + 4 from wrapping.
    if (count > kMaxArrayEntries - 4) return Fail("too_many_strings_in_the_array");
    tag_scratch_.clear();
    AppendU32Le(tag_scratch_, count + 4);
    Append(tag_scratch_, encoded_tags.subspan(4));
    // Carrying the hash on spares a pass over the caller's strings, but it makes the result depend
    // on tag_hash being the hash of exactly those strings, in that order.
    uint32_t h = count == 0 ? kFnvOffset : uint32_t(tag_hash);
    for (std::string_view s : {std::string_view("dc"), std::string_view(dc_),
                               std::string_view("host"), std::string_view(host_)}) {
      EncodeStr(tag_scratch_, s);
      h = FnvAdd(h, Cut(s));
    }
    return AppendEncoded(h, tag_scratch_, field_indexes, values);
  }
  // Version 4 takes the longer way: decode, add and sort as for raw tags, then encode and hash
  // afresh. The caller's tag_hash is not used on this path.
  std::vector<std::string_view> strs;
  auto used = DecodeStrArray(encoded_tags, strs);
  if (!used) return Fail(used.error());
  // The array has to fill the view exactly; trailing bytes would otherwise be lost in the
  // re-encoding.
  if (*used != encoded_tags.size()) return Fail("tags length not match");
  auto tags = BuildTsFromStrArray(strs);
  if (!tags) return Fail(tags.error());
  CheckTags(*tags, true);
  tag_scratch_.clear();
  if (auto st = EncodeTags(tag_scratch_, *tags); !st) return st;
  return AppendEncoded(HashTags(*tags), tag_scratch_, field_indexes, values);
}

// tags is taken by value because CheckTags adds to it and reorders it.
Status FlatMessage::AppendRawMeasurement(Tags tags, bool sorted,
                                         std::span<const int32_t> field_indexes,
                                         std::span<const double> values) {
  if (auto st = CheckMeasurementPreconditions(values.size(), true); !st) return st;
  CheckTags(tags, sorted);
  tag_scratch_.clear();
  if (auto st = EncodeTags(tag_scratch_, tags); !st) return st;
  return AppendEncoded(HashTags(tags), tag_scratch_, field_indexes, values);
}

// Writes one measurement in the order the decoder's ReadMeasurement expects. Both callers have run
// CheckMeasurementPreconditions first, so a block is open; nothing between MeasurementBuffer and
// CommitMeasurement returns early, so no half-written measurement is left behind.
Status FlatMessage::AppendEncoded(uint32_t tag_hash, ByteView tags,
                                  std::span<const int32_t> field_indexes,
                                  std::span<const double> values) {
  WithBlocks([&](auto& blocks) {
    Bytes& out = blocks.MeasurementBuffer();
    AppendU32Le(out, tag_hash);
    Append(out, tags);
    if (version_ == CodecVersion::kV4) {
      AppendU32Le(out, uint32_t(field_indexes.size()));
      for (int32_t i : field_indexes) AppendU32Le(out, uint32_t(i));
    }
    AppendU32Le(out, uint32_t(values.size()));
    for (double v : values) {
      // Each value is a four-byte size followed by the eight bytes of the double, so two values
      // take 4 + 2 * 12 = 28 bytes with their count.
      AppendU32Le(out, kValueBytes);
      AppendF64(out, v);
    }
    blocks.CommitMeasurement();
  });
  return {};
}

void FlatMessage::EncodeHeader() {
  header_.clear();
  AppendU64Le(header_, kMessageMagic);
  header_.push_back(uint8_t(version_));
  // The placeholders must keep their full width, as Encode overwrites them in place: after 8 bytes
  // of magic and 1 of version the body offset sits at byte 9, the body length at 13 and the third
  // length at 18.
  AppendU32Le(header_, 0);  // body offset, filled in by Encode
  AppendU32Le(header_, 0);  // body length, likewise
  header_.push_back(0);     // compress mode: none
  AppendU32Le(header_, 0);  // compressed (version 3) or uncompressed (version 4) length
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
  // A view into the block store, so the store must not change before the body is appended below.
  const ByteView body = WithBlocks([](auto& b) { return b.Body(); });
  EncodeHeader();
  // The lengths are patched in header_ before it is copied, so the positions stay right when out
  // already holds other data.
  FillBackUint32(header_, kBodyOffsetAt, uint32_t(header_.size()));
  FillBackUint32(header_, kBodyLengthAt, uint32_t(body.size()));
  if (version_ == CodecVersion::kV4) FillBackUint32(header_, kRawBodyLengthAt, uint32_t(body.size()));
  out.reserve(out.size() + header_.size() + body.size());
  Append(out, header_);
  Append(out, body);
  return {};
}

// Drops the blocks and the expected value count but keeps the settings: times, flags, dc, host,
// tenant and the other header strings stay for the next message.
void FlatMessage::Clear() {
  header_.clear();
  list_.Clear();
  if (merged_) merged_->Clear();
  expected_values_ = 0;
  multi_field_ = false;
}

void FlatMessage::Reset() {
  Clear();
  // With merged_ gone WithBlocks falls back to list_; a new merging store is made only in
  // NewFlatMessage.
  merged_.reset();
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
// Applies to each version's list separately, so up to 64 builders can sit idle in all.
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
    // The lock covers just the hand-over; the reset and the options, which may run caller code,
    // happen outside it.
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
    // Calling an empty std::function would throw.
    if (!opt) continue;
    if (auto st = opt(*m); !st) DiagLine("failed to execute option: " + st.error().message);
  }
  // SetProperties stores dc and host without touching the flags, so the flag is settled here,
  // after the last option.
  if (!m->dc_.empty() && !m->host_.empty()) m->flags_ |= kDcHostFlag;
  // Has to follow the options, since one of them may turn merging on.
  if (m->series_mergeable_) m->merged_ = std::make_unique<FlatMetrics>(v);
  return m;
}

void Recycle(std::unique_ptr<FlatMessage> m) {
  if (!m) return;
  // Done before taking the lock. The settings survive in the pool until NewFlatMessage resets the
  // builder on its next use.
  m->Clear();
  BuilderPool& pool = Builders();
  std::lock_guard lock(pool.mu);
  auto& free = pool.free[Slot(m->Version())];
  // When the list is full, m still owns the builder, which is destroyed after the lock has been
  // released.
  if (free.size() < kMaxPooledBuilders) free.push_back(std::move(m));
}

FlatMessage::Option WithProperties(std::vector<std::string> name_values) {
  // The option owns its strings and passes them on by const reference, so it can be applied to
  // several builders.
  return [nv = std::move(name_values)](FlatMessage& m) { return m.SetProperties(nv); };
}
FlatMessage::Option WithNoCheck(bool no_check) {
  return [no_check](FlatMessage& m) -> Status { m.SetNoCheck(no_check); return {}; };
}
FlatMessage::Option WithSeriesMergeable(bool on) {
  return [on](FlatMessage& m) -> Status { m.SetSeriesMergeable(on); return {}; };
}

}  // namespace qarn::metrics_codec
