/*
 * Decodes a received datagram into samples and renders a sample as JSON text. DecodeAgentPacket
 * reads the outer array header, looks ahead to tell a lone record from a batch, and passes each
 * record to RecordBody, which collects its strings through String. The two header readers signal a
 * mismatch with nullopt and put the reader back where it was; their callers turn that into an
 * Error, and one bad record discards the whole packet. SampleJson works on the decoded text alone.
 */
#include "services/metrics/agent_packet.h"

#include <optional>

namespace qarn::metrics {
namespace {

Error Invalid(std::string_view why) { return Error("invalid metrics packet: " + std::string(why)); }

// ArrayHeader reads a fixarray, array 16 or array 32 header.
std::optional<uint32_t> ArrayHeader(ByteReader& r) {
  ByteReader save = r;
  uint8_t tag;
  if (!r.U8(&tag)) return std::nullopt;
  // The low four bits are the count, so 0x96 announces six items.
  if ((tag & 0xF0) == 0x90) return tag & 0x0F;
  if (tag == 0xDC) {
    uint16_t n;
    if (r.U16Be(&n)) return n;
  } else if (tag == 0xDD) {
    uint32_t n;
    if (r.U32Be(&n)) return n;
  }
  // Reached on a foreign tag and also when the count after a known tag is cut short, so the caller
  // never sees a half-read header.
  r = save;
  return std::nullopt;
}

// String reads a fixstr, str 8, str 16 or str 32.
std::optional<std::string> String(ByteReader& r) {
  ByteReader save = r;
  uint8_t tag;
  if (!r.U8(&tag)) return std::nullopt;
  uint32_t len = 0;
  bool ok = true;
  // The low five bits are the length: 0xA4 is followed by four bytes of text, and 31 is the
  // longest this form can hold.
  if ((tag & 0xE0) == 0xA0) {
    len = tag & 0x1F;
  } else if (tag == 0xD9) {
    uint8_t n;
    ok = r.U8(&n);
    len = n;
  } else if (tag == 0xDA) {
    uint16_t n;
    ok = r.U16Be(&n);
    len = n;
  } else if (tag == 0xDB) {
    ok = r.U32Be(&len);
  } else {
    ok = false;
  }
  ByteView bytes;
  if (!ok || !r.Bytes(len, &bytes)) {
    r = save;
    return std::nullopt;
  }
  return std::string(AsChars(bytes));
}

// RecordBody reads the six strings of a record whose array header has been
// read already.
Result<AgentSample> RecordBody(ByteReader& r, uint32_t count) {
  // Six strings are read below whatever the header said, so another count would leave the reader
  // out of step with the next record.
  if (count != 6) return Fail(Invalid("a record has " + std::to_string(count) + " items, want 6"));
  std::string items[6];
  for (auto& item : items) {
    auto s = String(r);
    if (!s) return Fail(Invalid("a record item is not a string"));
    item = std::move(*s);
  }
  // The wire order of the items is the field order of AgentSample; reordering the fields there
  // would silently swap values here.
  return AgentSample{std::move(items[0]), std::move(items[1]), std::move(items[2]),
                     std::move(items[3]), std::move(items[4]), std::move(items[5])};
}

// Accepts a subset of JSON numbers, so that the text can be copied unquoted: "-0.5" and "10" pass,
// while "007", "1.", ".5", "+1" and "1e5" do not and end up as strings.
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') i++;
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  size_t digits = i - start;
  if (digits == 0 || (digits > 1 && s[start] == '0')) return false;
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == f) return false;
  }
  return i == s.size();
}

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      // Bytes outside printable ASCII are shown as their code, so the line
      // stays valid JSON whatever arrived.
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

Result<std::vector<AgentSample>> DecodeAgentPacket(ByteView packet) {
  ByteReader r(packet);
  auto outer = ArrayHeader(r);
  if (!outer) return Fail(Invalid("not an array"));
  std::vector<AgentSample> out;
  // A record starts with its first string; a batch with a record's array.
  ByteReader peek = r;
  // Only the copy advances, so RecordBody still finds the first string unread. An empty outer
  // array takes the other branch and yields no samples.
  if (*outer > 0 && String(peek)) {
    auto s = RecordBody(r, *outer);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  } else {
    // Nothing is reserved from the count, because a five-byte header can announce billions of
    // items; the loop ends at the first one that is absent.
    for (uint32_t i = 0; i < *outer; i++) {
      auto n = ArrayHeader(r);
      if (!n) return Fail(Invalid("a batch item is not an array"));
      auto s = RecordBody(r, *n);
      if (!s) return Fail(s.error());
      out.push_back(std::move(*s));
    }
  }
  if (!r.empty()) return Fail(Invalid(std::to_string(r.remaining()) + " trailing bytes"));
  return out;
}

std::string SampleJson(const AgentSample& s) {
  std::string out = "{\"type\":";
  AppendJsonString(out, s.type);
  out.append(",\"name\":");
  AppendJsonString(out, s.name);
  out.append(",\"value\":");
  if (IsJsonNumber(s.value)) {
    out.append(s.value);
  } else {
    AppendJsonString(out, s.value);
  }
  out.append(",\"timestamp\":");
  if (s.timestamp.empty()) {
    out.append("null");
  } else if (IsJsonNumber(s.timestamp)) {
    out.append(s.timestamp);
  } else {
    AppendJsonString(out, s.timestamp);
  }
  out.append(",\"tags\":{");
  std::string_view rest = s.tags;
  bool first = true;
  // "a=1|b=2" becomes "a":"1","b":"2". Only the first '=' splits, so "a=b=c" gives a the value
  // "b=c"; a tag without '=' gets an empty value, and repeated names are written repeatedly.
  while (!rest.empty()) {
    size_t bar = rest.find('|');
    std::string_view tag = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    size_t eq = tag.find('=');
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, tag.substr(0, eq));
    out.push_back(':');
    AppendJsonString(out, eq == std::string_view::npos ? std::string_view() : tag.substr(eq + 1));
  }
  out.append("}}");
  return out;
}

}  // namespace qarn::metrics
