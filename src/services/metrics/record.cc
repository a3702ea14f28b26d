/*
 * Encodes a sample as MessagePack by appending to a caller's buffer. MarshalSize works out the
 * length and AppendTo must then write exactly that many bytes, so a change to one needs the
 * matching change in the other. Both count on FloatStrSize and Int64StrSize agreeing with the text
 * that AppendFloat64 and AppendInt64 append.
 */
#include "services/metrics/record.h"

#include "services/metrics/value_text.h"

namespace qarn::metrics {

std::string_view TypeName(int32_t mt) {
  switch (mt) {
    case kCounter: return "counter";
    case kTimer: return "timer";
    case kStore: return "store";
    case kTsStore: return "ts_store";
    case kRateCounter: return "rate_counter";
    case kMeter: return "meter";
    default: return "unknown";
  }
}

void MsgpackAppendArrayHeader(std::string& out, uint16_t n) {
  // 0xDC marks a MessagePack array with a 16-bit count, high byte first: 6 elements give DC 00 06.
  out.push_back(static_cast<char>(0xDC));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n & 0xFF));
}

void MsgpackAppendStringHeader(std::string& out, uint16_t n) {
  out.push_back(static_cast<char>(0xDA));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n & 0xFF));
}

void MsgpackAppendString(std::string& out, std::string_view s) {
  MsgpackAppendStringHeader(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

namespace {
size_t TagsSize(const MetricEntity& e) { return e.tt ? e.tt->tb.size() : 0; }
}  // namespace

size_t MarshalSize(const MetricEntity& e) {
  // The 25 fixed bytes are the array header (3), six string headers (18) and the text "emit" (4).
  size_t n = 25 + TypeName(e.mt).size() + e.name.size() + FloatStrSize(e.v) + TagsSize(e);
  if (e.ts > 0) n += Int64StrSize(e.ts);
  if (!e.prefix.empty()) n += e.prefix.size() + 1;
  return n;
}

// A string longer than 65 535 bytes cannot have a 16-bit header; such a
// record is far beyond the datagram limit and is refused before encoding
// (see the sender), so the truncated header is never sent.
void AppendTo(std::string& out, const MetricEntity& e) {
  MsgpackAppendArrayHeader(out, 6);
  MsgpackAppendString(out, "emit");
  MsgpackAppendString(out, TypeName(e.mt));
  // Prefix, dot and name form one string, so the header needs their sum before any part is
  // appended: prefix "a.b" and name "c" give 3 + 1 + 1 = 5.
  size_t full = e.name.size() + (e.prefix.empty() ? 0 : e.prefix.size() + 1);
  MsgpackAppendStringHeader(out, static_cast<uint16_t>(full));
  if (!e.prefix.empty()) {
    out.append(e.prefix);
    out.push_back('.');
  }
  out.append(e.name);
  MsgpackAppendStringHeader(out, static_cast<uint16_t>(FloatStrSize(e.v)));
  AppendFloat64(out, e.v);
  MsgpackAppendString(out, e.tt ? std::string_view(e.tt->tb) : std::string_view());
  if (e.ts > 0) {
    MsgpackAppendStringHeader(out, static_cast<uint16_t>(Int64StrSize(e.ts)));
    AppendInt64(out, e.ts);
  } else {
    // Without a positive timestamp an empty string keeps the array at six elements.
    MsgpackAppendStringHeader(out, 0);
  }
}

}  // namespace qarn::metrics
