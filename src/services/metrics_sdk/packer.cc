/*
 * Turns the aggregates held by each metric's series into message blocks and passes the encoded
 * messages to a sink. A pass goes from metric to series: the series' tags are encoded once, then
 * either each aggregate becomes a block of its own or, for a multi-field metric, all of them share
 * one measurement. Reading an aggregate also updates its reporting state (fresh flags, last
 * totals), so packing is not repeatable. The name, tag, value and packet buffers are members
 * overwritten by each next use, which is why one pass must finish before another starts.
 */
#include "services/metrics_sdk/packer.h"

#include <charconv>
#include <cmath>
#include <exception>

#include "services/metrics_sdk_log/logger.h"

namespace qarn::metrics_sdk {

namespace {

using metrics_codec::CodecVersion;
using metrics_codec::Field;
using metrics_codec::FlatMessage;

// 2 << 20 is 2,097,152 bytes. A packet buffer that has grown this large is released after sending
// instead of being kept for the next message.
constexpr size_t kMaxKeptPacket = 2 << 20;

// The fields of a block of its own: one per statistic, value type 0.
const std::vector<Field>* StatFields(std::span<const std::string_view> stats) {
  // Never freed: the callers keep the pointer in a function-local static, so the list is built
  // once and no destructor runs on it at exit while a packer may still use it.
  auto* fields = new std::vector<Field>;
  for (std::string_view stat : stats) fields->push_back({std::string(stat), 0});
  return fields;
}
const std::vector<Field>& TimerFields() {
  static const auto* fields = StatFields(metrics_codec::kTimerStats);
  return *fields;
}
const std::vector<Field>& DeltaFields() {
  static const auto* fields = StatFields(metrics_codec::kDeltaStats);
  return *fields;
}

// Layout: a four-byte count, low byte first, then key and value strings in turn. The count covers
// both, so three tags give 6 and the bytes 06 00 00 00. A slot with user_pos >= 0 takes its value
// from the series at that position; the others carry a fixed value of their own.
void EncodeSeriesTags(const MetricCore& core, const Series& s, Bytes& out) {
  out.clear();
  const uint32_t count = uint32_t(core.merged_tags.size() * 2);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(count >> shift));
  for (const auto& slot : core.merged_tags) {
    metrics_codec::EncodeStr(out, slot.key);
    metrics_codec::EncodeStr(out, slot.user_pos >= 0 ? s.value(size_t(slot.user_pos)) : std::string_view(slot.value));
  }
}

}  // namespace

// Takes the shortest round-trip digits from to_chars in scientific form and places the decimal
// point itself. 12.5 arrives as 1.25e+01, giving digits 125 and exponent 1, and leaves as 12.5.
std::string ShortestDecimal(double v) {
  // NaN and infinities have no exponent to parse, so they must return before the text is taken
  // apart.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, size_t(r.ptr - sci));
  const bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  std::string out = negative ? "-" : "";
  // Very small and very large values stay scientific, with at least two exponent digits: 0.00001
  // gives 1e-05 and 1e21 gives 1e+21, while 0.0001 is still written out.
  if (exp < -4 || exp >= 21) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const std::string ed = std::to_string(std::abs(exp));
    if (ed.size() < 2) out += '0';
    out += ed;
  } else if (exp < 0) {
    // The exponent counts the zeros after the point, less one: 0.05 has exponent -2 and digit 5,
    // so one zero goes in between.
    out += "0." + std::string(size_t(-exp - 1), '0') + digits;
  } else if (size_t(exp) + 1 >= digits.size()) {
    // All digits lie before the point, so zeros fill up the rest: 100 has the single digit 1 and
    // exponent 2, and gets two zeros.
    out += digits + std::string(size_t(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
  }
  return out;
}

// Bounds 0 and 10 give hist:b-0, hist:b-10, hist:sum, hist:count. Values are matched to these by
// position, so a histogram's values must come in this order and number.
std::vector<Field> HistogramFields(std::span<const double> bounds) {
  std::vector<Field> fields;
  for (double b : bounds) fields.push_back({"hist:b-" + ShortestDecimal(b), 0});
  fields.push_back({"hist:sum", 0});
  fields.push_back({"hist:count", 0});
  return fields;
}

// Settings are copied, so later changes to the caller's do not reach this packer, its interval
// included. The sink is held by reference and must outlive the packer.
Packer::Packer(const ClientSettings& settings, PacketSink& sink, Clock now)
    : settings_(settings),
      sink_(sink),
      now_(std::move(now)),
      version_(settings.codec_v4 ? CodecVersion::kV4 : CodecVersion::kV3),
      interval_(settings.interval_s) {
  std::vector<FlatMessage::Option> options;
  if (!settings_.message_properties.empty()) options.push_back(metrics_codec::WithProperties(settings_.message_properties));
  options.push_back(metrics_codec::WithNoCheck(true));
  options.push_back(metrics_codec::WithSeriesMergeable(true));
  const size_t count = version_ == CodecVersion::kV4 ? 1 : 2;
  for (size_t i = 0; i < count; ++i) messages_.push_back(metrics_codec::NewFlatMessage(version_, options));
}

// Gives the messages back to the codec for reuse. Nothing is sent here, since a pass sends its own
// remainder.
Packer::~Packer() {
  for (auto& m : messages_) metrics_codec::Recycle(std::move(m));
}

void Packer::Send(Time send_time, std::span<const std::shared_ptr<MetricImpl>> metrics) {
  send_time_ = send_time;
  // Message i is stamped i intervals back: with 30 seconds, message 1 carries a time 30 seconds
  // before send_time.
  for (size_t i = 0; i < messages_.size(); ++i) {
    (void)messages_[i]->SetTimestamp(send_time - interval_ * int(i));
  }
  for (const auto& m : metrics) {
    if (!m || m->noop()) continue;
    // Caught per metric, so one that throws loses the rest of its own series for this pass but the
    // metrics after it are still packed.
    try {
      PackMetric(*m);
    } catch (const std::exception& e) {
      metrics_sdk_log::Error("panic on pack metrics, err: %s", e.what());
    }
  }
  // Counting down sends the message with the earlier timestamp, which holds the initial values,
  // before the one with the current values.
  for (size_t i = messages_.size(); i-- > 0;) SendMessage(i);
}

void Packer::PackMetric(MetricImpl& m) {
  // Built once per metric because its series share the bounds; PackAggregate reads the list for
  // each histogram.
  if (m.core().has_histogram) hist_fields_ = HistogramFields(m.core().histogram_bounds);
  m.collector()->ForEach([&](Series& s) { PackSeries(m, s); });
}

void Packer::PackSeries(MetricImpl& m, Series& s) {
  for (size_t i = 0; i < messages_.size(); ++i) {
    FlatMessage& msg = *messages_[i];
    // Tested only between series, so a message can pass the limit by what one series adds. Flags
    // belong to the whole message, so one with other flags is sent off first; if it holds no
    // series, SendMessage merely clears it.
    if (msg.Size() >= settings_.message_size_limit || msg.GetFlags() != kMetricFlags) {
      SendMessage(i);
      (void)msg.SetFlags(kMetricFlags);
    }
  }
  const MetricCore& core = m.core();
  ByteView tags;
  if (core.cache_tags) {
    // Empty means not encoded yet, since even a series without tags encodes to four count bytes.
    // The bytes are then reused in later passes, which relies on the series' tag values and the
    // merged tags staying as they are.
    if (s.cached_tags().empty()) EncodeSeriesTags(core, s, s.cached_tags());
    tags = s.cached_tags();
  } else {
    EncodeSeriesTags(core, s, tags_);
    tags = tags_;
  }
  const int32_t hash = int32_t(s.tag_hash());
  if (core.multi_field()) {
    PackFields(core, s, tags, hash);
    return;
  }
  for (Aggregate* a = s.aggregates(); a; a = a->next) PackAggregate(m, *a, tags, hash);
}

void Packer::PackFields(const MetricCore& core, Series& s, ByteView tags, int32_t hash) {
  // An interval of zero or less counts as one second, so the rates below never divide by zero.
  const double interval_s = double(interval_.count() > 0 ? interval_.count() : 1);
  columns_.assign(core.columns.size(), 0);
  column_set_.assign(core.columns.size(), 0);
  // Copies an aggregate's numbers into its field's columns and marks them as set. A field with
  // first column 3 and three columns fills 3, 4 and 5; numbers beyond the field's width are
  // dropped.
  auto put = [&](const Aggregate& a, std::span<const double> v) {
    const auto& f = core.fields[size_t(a.field)];
    for (size_t i = 0; i < v.size() && i < f.columns; ++i) {
      columns_[f.first_column + i] = v[i];
      column_set_[f.first_column + i] = 1;
    }
  };
  // Checked before anything is taken, so a series that cannot pack keeps
  // its values.
  for (Aggregate* a = s.aggregates(); a; a = a->next) {
    if (a->kind == Kind::kMeter) continue;  // its counter (and rate) fields report for it
    // The range test comes first because the lookup after it, and the one in put, index
    // core.fields directly.
    if (a->field < 0 || size_t(a->field) >= core.fields.size() || core.fields[size_t(a->field)].kind != a->kind) {
      metrics_sdk_log::Error("metric %s is a user-defined multi-field metric, but found undefined metric with suffix "
                             "%s of type %s,",
                             core.name.c_str(), a->suffix->c_str(), std::string(KindName(a->kind)).c_str());
      return;
    }
  }
  for (Aggregate* a = s.aggregates(); a; a = a->next) {
    switch (a->kind) {
      case Kind::kStore: {
        auto& st = static_cast<StoreAggregate&>(*a);
        // The flag is cleared before the value is read, so a store that lands in between and
        // raises the flag afterwards is reported again next pass, not lost.
        if (!st.fresh.exchange(false, std::memory_order_acq_rel)) break;
        const double v = st.value.load(std::memory_order_relaxed);
        put(*a, std::span<const double>(&v, 1));
        break;
      }
      case Kind::kRateCounter: {
        const double v = static_cast<SumAggregate&>(*a).Take() / interval_s;
        put(*a, std::span<const double>(&v, 1));
        break;
      }
      // Goes out in every pass, changed or not: ignore_unchanged_counter and report_initial_value
      // are not consulted for multi-field metrics.
      case Kind::kCounter: {
        const double v = static_cast<SumAggregate&>(*a).Total();
        put(*a, std::span<const double>(&v, 1));
        break;
      }
      case Kind::kDeltaCounter: {
        auto& c = static_cast<SumAggregate&>(*a);
        const double total = c.Total();
        const double delta = total - c.last_reported;
        // With 100 last reported, a total of 160 and a 30 second interval, this is 60, 2 and 160.
        const double v[metrics_codec::kDeltaStatCount] = {delta, delta / interval_s, total};
        put(*a, v);
        c.last_reported = total;
        c.has_reported = true;
        break;
      }
      case Kind::kTimer: {
        double stats[kTimerStats];
        if (static_cast<TimerAggregate&>(*a).Take(stats)) put(*a, stats);
        break;
      }
      case Kind::kHistogram:
        if (static_cast<HistogramAggregate&>(*a).Take(values_)) put(*a, values_);
        break;
      default: break;  // meters
    }
  }
  // A histogram may have left its numbers here; put has already copied them into columns_, so the
  // buffer is free again.
  values_.clear();
  field_indexes_.clear();
  // Leaves only the columns that were set, each index paired with its value: columns 0 and 2 of
  // four give indexes 0, 2 and two values.
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!column_set_[i]) continue;
    field_indexes_.push_back(int32_t(i));
    values_.push_back(columns_[i]);
  }
  if (values_.empty()) return;
  // Version 4 names the columns each value fills; version 3 has no such
  // list, so a measurement there must fill every column.
  FlatMessage& msg = *messages_[0];
  Status st = msg.AppendMetric(core.name, metrics_codec::MType(Kind::kMultiFields), core.columns, send_time_);
  if (st) st = msg.AppendMeasurement(hash, tags, field_indexes_, values_);
  if (!st) metrics_sdk_log::Error("failed to pack metric %s: %s", core.name.c_str(), st.error().what().c_str());
}

// Joins the non-empty parts with dots in name_: rpc.calls with suffix latency gives
// rpc.calls.latency. The result holds until the next call.
void Packer::SetName(const MetricCore& core, std::string_view suffix, std::string_view stat) {
  name_ = core.name;
  if (!suffix.empty()) {
    name_ += '.';
    name_ += suffix;
  }
  if (!stat.empty()) {
    name_ += '.';
    name_ += stat;
  }
}

void Packer::Append(size_t msg, std::string_view name, Kind kind, std::span<const Field> fields, Time t, int32_t hash,
                    ByteView tags, std::span<const double> values) {
  FlatMessage& m = *messages_[msg];
  // The measurement belongs to the block opened here, so it is added only if that succeeded. A
  // failure is logged and not returned; callers go on as if the values were sent.
  Status s = m.AppendMetric(name, metrics_codec::MType(kind), fields, t);
  if (s) s = m.AppendMeasurement(hash, tags, {}, values);
  if (!s) metrics_sdk_log::Error("failed to pack metric %s: %s", std::string(name).c_str(), s.error().what().c_str());
}

void Packer::PackAggregate(MetricImpl& m, Aggregate& a, ByteView tags, int32_t hash) {
  const MetricCore& core = m.core();
  const double interval_s = double(interval_.count() > 0 ? interval_.count() : 1);
  // Initial values go one interval back: into the same message with version
  // 4 (blocks carry their own time), into the second message with version 3.
  const Time earlier = send_time_ - interval_;
  const size_t earlier_msg = messages_.size() - 1;
  switch (a.kind) {
    case Kind::kStore: {
      auto& st = static_cast<StoreAggregate&>(a);
      if (!st.fresh.exchange(false, std::memory_order_acq_rel)) return;
      const double v = st.value.load(std::memory_order_relaxed);
      SetName(core, *a.suffix);
      Append(0, name_, Kind::kStore, {}, send_time_, hash, tags, std::span<const double>(&v, 1));
      return;
    }
    case Kind::kRateCounter: {
      // A taken sum of 60 over 30 seconds is reported as 2. Zero is reported too.
      const double v = static_cast<SumAggregate&>(a).Take() / interval_s;
      SetName(core, *a.suffix);
      Append(0, name_, Kind::kRateCounter, {}, send_time_, hash, tags, std::span<const double>(&v, 1));
      return;
    }
    case Kind::kCounter: {
      auto& c = static_cast<SumAggregate&>(a);
      const double total = c.Total();
      // has_reported lets the first total through even when it equals the starting last_reported,
      // such as a counter still at 0.
      if (core.ignore_unchanged_counter && c.has_reported && total == c.last_reported) return;
      SetName(core, *a.suffix);
      // Once per aggregate, a zero precedes the first total: a first total of 5 sent at second 60
      // with a 30 second interval is joined by a 0 at second 30, so the rise from 0 to 5 shows.
      if (core.report_initial_value && !a.reported_initial) {
        const double zero = 0;
        Append(earlier_msg, name_, Kind::kCounter, {}, earlier, hash, tags, std::span<const double>(&zero, 1));
        a.reported_initial = true;
      }
      Append(0, name_, Kind::kCounter, {}, send_time_, hash, tags, std::span<const double>(&total, 1));
      c.last_reported = total;
      c.has_reported = true;
      return;
    }
    case Kind::kDeltaCounter: {
      auto& c = static_cast<SumAggregate&>(a);
      const double total = c.Total();
      const double delta = total - c.last_reported;
      SetName(core, *a.suffix);
      if (core.report_initial_value && !a.reported_initial) {
        const double zeros[metrics_codec::kDeltaStatCount] = {};
        Append(earlier_msg, name_, Kind::kDeltaCounter, DeltaFields(), earlier, hash, tags, zeros);
        a.reported_initial = true;
      }
      const double values[metrics_codec::kDeltaStatCount] = {delta, delta / interval_s, total};
      Append(0, name_, Kind::kDeltaCounter, DeltaFields(), send_time_, hash, tags, values);
      // Advanced whether or not Append succeeded, so the next delta starts from this total.
      c.last_reported = total;
      c.has_reported = true;
      return;
    }
    case Kind::kMeter:
      return;  // its rate counter and counter report for it
    case Kind::kTimer: {
      double stats[kTimerStats];
      if (!static_cast<TimerAggregate&>(a).Take(stats)) return;
      // In compatible mode each statistic becomes a store metric of its own, named after the
      // suffix and the statistic. The codec's name list and stats are read with the same index, so
      // their orders must agree.
      if (core.timer.compatible) {
        for (size_t i = 0; i < kTimerStats; ++i) {
          SetName(core, *a.suffix, metrics_codec::kTimerStats[i]);
          Append(0, name_, Kind::kStore, {}, send_time_, hash, tags, std::span<const double>(&stats[i], 1));
        }
      } else {
        SetName(core, *a.suffix);
        Append(0, name_, Kind::kTimer, TimerFields(), send_time_, hash, tags, stats);
      }
      return;
    }
    case Kind::kHistogram: {
      // The numbers land in the shared values_ and are appended before the next aggregate can
      // overwrite them.
      if (!static_cast<HistogramAggregate&>(a).Take(values_)) return;
      SetName(core, *a.suffix);
      Append(0, name_, Kind::kHistogram, hist_fields_, send_time_, hash, tags, values_);
      return;
    }
    default:
      return;
  }
}

void Packer::SendMessage(size_t i) {
  FlatMessage& msg = *messages_[i];
  // A message without series makes no packet and leaves the statistics alone.
  if (msg.GetSeriesCount() == 0) {
    msg.Clear();
    return;
  }
  if (version_ == CodecVersion::kV4) (void)msg.SetClientTimestamp(now_());
  // Read before the message is cleared below, and added to the statistics only once the sink has
  // accepted the packet.
  const uint64_t metrics = uint64_t(msg.GetMetricCount());
  const uint64_t series = uint64_t(msg.GetSeriesCount());
  packet_.clear();
  Status s = msg.Encode(packet_);
  if (!s) {
    metrics_sdk_log::Error("error when encoding the message %s", s.error().what().c_str());
    ++stats_.failed;
  } else if (Status w = sink_.Write(packet_); !w) {
    ++stats_.failed;
  } else {
    ++stats_.packets;
    stats_.bytes += packet_.size();
    stats_.metrics += metrics;
    stats_.series += series;
  }
  // Cleared after failures as well: a refused packet is not retried, and its message starts empty
  // for the next series.
  msg.Clear();
  // clear() would keep the capacity; swapping with an empty temporary really frees it.
  if (packet_.capacity() >= kMaxKeptPacket) Bytes().swap(packet_);
}

}  // namespace qarn::metrics_sdk
