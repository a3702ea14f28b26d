/*
 * Turns the bytes of one metrics message back into plain structs and prints those as JSON lines.
 * DecodeMessage walks the header with a Cursor, compares the stated offsets and lengths with the
 * bytes it consumed, then calls ReadBlock until the body is used up. ReadBlock gives each block a
 * Cursor of its own and runs ReadMeasurement over its measurements. The first mismatch ends the
 * decode with an error, so a Message comes back only after the last check has passed.
 * RenderJsonLines works from the decoded Message alone.
 */
#include "services/metrics_codec/decoder.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "services/metrics_codec/layout.h"
#include "services/metrics_codec/wire.h"
#include "worker/json/writer.h"

namespace qarn::metrics_codec::decoded {
namespace {

constexpr uint8_t kV3 = uint8_t(CodecVersion::kV3);
constexpr uint8_t kV4 = uint8_t(CodecVersion::kV4);

// FNV-1a, kept apart from the builder's so that the check is its own.
uint32_t Fnv(uint32_t h, std::string_view s) {
  // Bytes are taken unsigned, since a signed char above 127 would sign-extend and disturb the high
  // bits of h. Calls chain: hashing "ab" and then "c" gives the same result as hashing "abc", so
  // string boundaries leave no trace.
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// The reads below follow the byte layout field by field; each failure names
// the part of the message that did not fit.
class Cursor {
 public:
  explicit Cursor(ByteView in) : r_(in) {}

  Status U8(uint8_t* v, const char* what) { return r_.U8(v) ? Status{} : Short(what); }
  Status U32(uint32_t* v, const char* what) { return r_.U32Le(v) ? Status{} : Short(what); }
  Status I32(int32_t* v, const char* what) {
    uint32_t u = 0;
    if (!r_.U32Le(&u)) return Short(what);
    *v = int32_t(u);
    return {};
  }
  Status I64(int64_t* v, const char* what) {
    uint64_t u = 0;
    if (!r_.U64Le(&u)) return Short(what);
    *v = int64_t(u);
    return {};
  }
  // Reads a four-byte length, then copies that many bytes into s. If the string fails after its
  // length was read, the reader goes back to where the string began; s changes only on success.
  Status Str(std::string* s, const char* what) {
    ByteReader save = r_;
    uint32_t len = 0;
    if (!r_.U32Le(&len)) return Short(what);
    // Tested before the bytes are asked for, so an oversized length is reported as such and not as
    // truncation.
    if (len > kMaxEncodedString) {
      r_ = save;
      return Fail(std::string(what) + ": string of " + std::to_string(len) + " bytes");
    }
    ByteView b;
    if (!r_.Bytes(len, &b)) {
      r_ = save;
      return Short(what);
    }
    s->assign(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
  // A count of entries each at least `min_entry` bytes long, checked against
  // what remains so that it can size memory.
  Status Count(uint32_t* n, size_t min_entry, const char* what) {
    ByteReader save = r_;
    if (!r_.U32Le(n)) return Short(what);
    // Dividing the bytes left avoids the overflow that multiplying an arbitrary count could bring.
    // With 30 bytes left and 12-byte entries the limit is 2, so a count of 3 fails. min_entry must
    // not be zero.
    if (*n > r_.remaining() / min_entry) {
      r_ = save;
      return Fail(std::string(what) + ": count " + std::to_string(*n) + " exceeds the bytes left");
    }
    return {};
  }
  Status Sub(size_t n, ByteView* out, const char* what) {
    return r_.Bytes(n, out) ? Status{} : Short(what);
  }

  size_t remaining() const { return r_.remaining(); }

 private:
  static Status Short(const char* what) {
    return Fail(std::string("truncated message: ") + what);
  }
  ByteReader r_;
};

// Wrapping the error in Fail again lets one macro serve functions that return Status and those
// that return Result<Message>. The do/while makes it a single statement, so it can be the body of
// an unbraced for or if.
#define QARN_TRY(expr)             \
  do {                             \
    if (auto st_ = (expr); !st_) { \
      return Fail(st_.error());    \
    }                              \
  } while (0)

Status ReadStrings(Cursor& c, std::vector<std::string>* out, const char* what) {
  uint32_t n = 0;
  // Even an empty string takes its four-byte length, so 20 bytes left allow at most 5 strings.
  // That bounds the resize below.
  QARN_TRY(c.Count(&n, 4, what));
  out->resize(n);
  for (auto& s : *out) QARN_TRY(c.Str(&s, what));
  return {};
}

// Expects a fresh Measurement, because the tags are appended to what m already holds.
Status ReadMeasurement(Cursor& c, uint8_t version, Measurement* m) {
  QARN_TRY(c.U32(&m->tag_hash, "tag hash"));
  std::vector<std::string> strs;
  QARN_TRY(ReadStrings(c, &strs, "tags"));
  if (strs.size() % 2 != 0) return Fail("odd number of tag strings: " + std::to_string(strs.size()));
  // An empty tag list hashes to 0, not to the FNV starting value; the builder's AppendMeasurement
  // follows the same rule.
  uint32_t h = strs.empty() ? 0 : kFnvOffset;
  for (size_t i = 0; i < strs.size(); i += 2) {
    // Both strings must be hashed before the emplace below moves them away.
    h = Fnv(h, strs[i]);
    h = Fnv(h, strs[i + 1]);
    m->tags.emplace_back(std::move(strs[i]), std::move(strs[i + 1]));
  }
  if (h != m->tag_hash) return Fail("tag hash does not match the tags");
  if (version == kV4) {
    uint32_t n = 0;
    QARN_TRY(c.Count(&n, 4, "field indexes"));
    m->field_indexes.resize(n);
    for (auto& i : m->field_indexes) QARN_TRY(c.I32(&i, "field indexes"));
  }
  uint32_t n = 0;
  QARN_TRY(c.Count(&n, kValueSize, "values"));
  m->values.resize(n);
  for (auto& v : m->values) {
    uint32_t size = 0;
    QARN_TRY(c.U32(&size, "value size"));
    if (size != kValueBytes) return Fail("value of " + std::to_string(size) + " bytes");
    int64_t bits = 0;
    QARN_TRY(c.I64(&bits, "value"));
    v = std::bit_cast<double>(bits);
  }
  return {};
}

Status ReadBlock(Cursor& body, uint8_t version, Block* b) {
  // The block length counts from the block's first byte, its own field included.
  uint32_t length = 0;
  QARN_TRY(body.U32(&length, "block length"));
  // Eight bytes cover the length field and the measurement count. The test also keeps length - 4
  // from wrapping round for lengths under 4.
  if (length < 8) return Fail("block length " + std::to_string(length) + " too small");
  ByteView rest_view;
  QARN_TRY(body.Sub(length - 4, &rest_view, "block"));
  b->length = length;
  // From here on reads go through a cursor limited to this block: with a length of 60 it sees 56
  // bytes, so no inner count or string can reach into the next block.
  Cursor c(rest_view);
  uint32_t count = 0;
  // The measurements come last in the block, but their count is bounded here, ahead of the resize
  // further down.
  QARN_TRY(c.Count(&count, version == kV4 ? kMeasurementFixedV4 : kMeasurementFixedV3, "measurement count"));
  uint8_t type = 0;
  QARN_TRY(c.U8(&type, "metric type"));
  b->type = int8_t(type);
  QARN_TRY(c.U32(&b->name_hash, "name hash"));
  if (version == kV4) QARN_TRY(c.I64(&b->timestamp_s, "block timestamp"));
  QARN_TRY(c.Str(&b->name, "metric name"));
  if (Fnv(kFnvOffset, b->name) != b->name_hash) return Fail("name hash does not match the name");
  uint32_t nfields = 0;
  QARN_TRY(c.Count(&nfields, kFieldFixed, "field count"));
  b->fields.resize(nfields);
  for (auto& f : b->fields) {
    QARN_TRY(c.Str(&f.name, "field name"));
    uint8_t vt = 0;
    QARN_TRY(c.U8(&vt, "field value type"));
    f.value_type = int8_t(vt);
  }
  b->measurements.resize(count);
  for (auto& m : b->measurements) QARN_TRY(ReadMeasurement(c, version, &m));
  // The outer cursor has already moved past the whole block, so without this test leftover bytes
  // would be skipped silently.
  if (c.remaining() != 0) {
    return Fail("block has " + std::to_string(c.remaining()) + " bytes after its measurements");
  }
  return {};
}

}  // namespace

size_t Message::MeasurementCount() const {
  size_t n = 0;
  for (const Block& b : blocks) n += b.measurements.size();
  return n;
}

Result<Message> DecodeMessage(ByteView in) {
  Message m;
  Cursor c(in);
  int64_t magic = 0;
  QARN_TRY(c.I64(&magic, "magic"));
  if (uint64_t(magic) != kMessageMagic) return Fail("unknown_magic_number");
  QARN_TRY(c.U8(&m.version, "version"));
  // Must come before the version-dependent fields: the branches below that test for version 3
  // treat everything else as version 4.
  if (m.version != kV3 && m.version != kV4) return Fail("unsupported_codec_version");
  QARN_TRY(c.U32(&m.body_offset, "body offset"));
  QARN_TRY(c.U32(&m.body_length, "body length"));
  QARN_TRY(c.U8(&m.compress_mode, "compress mode"));
  QARN_TRY(c.U32(&m.compressed_length, "compressed length"));
  if (m.version == kV3) {
    QARN_TRY(c.I64(&m.timestamp_s, "timestamp"));
  } else {
    QARN_TRY(c.I64(&m.client_ms, "client timestamp"));
    QARN_TRY(c.I64(&m.gateway_ms, "gateway timestamp"));
  }
  QARN_TRY(c.I32(&m.flags, "flags"));
  QARN_TRY(c.U32(&m.metric_count, "metric count"));
  if (m.version == kV4) QARN_TRY(c.U32(&m.series_count, "series count"));
  QARN_TRY(c.Str(&m.tenant, "tenant"));
  if (m.version == kV3) {
    QARN_TRY(c.Str(&m.account, "account"));
    QARN_TRY(c.Str(&m.project, "project"));
  } else {
    QARN_TRY(ReadStrings(c, &m.header_tags, "header tags"));
    if (m.header_tags.size() % 2 != 0) return Fail("odd number of header tag strings");
  }
  QARN_TRY(c.Str(&m.sdk_version, "sdk version"));

  // What has been consumed so far, so the stated offset is held against the header as parsed,
  // variable-length strings included.
  const size_t header_len = in.size() - c.remaining();
  if (m.body_offset != header_len) {
    return Fail("body offset " + std::to_string(m.body_offset) + " but the header is " +
                std::to_string(header_len) + " bytes");
  }
  // An exact match is needed: extra bytes after the message fail just as missing ones do.
  if (m.body_length != c.remaining()) {
    return Fail("body length " + std::to_string(m.body_length) + " but " +
                std::to_string(c.remaining()) + " bytes follow the header");
  }
  if (m.compress_mode != 0) return Fail("compressed bodies are not supported");
  const uint32_t want_len = m.version == kV3 ? 0 : m.body_length;
  if (m.compressed_length != want_len) return Fail("compressed length field is inconsistent");

  // A block takes at least kBlockFixedV3 bytes, which bounds how many can be
  // there.
  if (m.metric_count > c.remaining() / kBlockFixedV3) return Fail("metric count exceeds the body");
  // The version 3 minimum serves both versions, as a version 4 block only adds an eight-byte time
  // to the same fields.
  m.blocks.reserve(m.metric_count);
  // Driven by the bytes and not by metric_count, so surplus blocks show up in the comparison
  // afterwards. It ends because a successful ReadBlock consumes at least 8 bytes.
  while (c.remaining() > 0) {
    Block b;
    QARN_TRY(ReadBlock(c, m.version, &b));
    m.blocks.push_back(std::move(b));
  }
  if (m.blocks.size() != m.metric_count) {
    return Fail("metric count " + std::to_string(m.metric_count) + " but " +
                std::to_string(m.blocks.size()) + " blocks");
  }
  if (m.version == kV4 && m.series_count != m.MeasurementCount()) {
    return Fail("series count " + std::to_string(m.series_count) + " but " +
                std::to_string(m.MeasurementCount()) + " measurements");
  }
  return m;
}

namespace {
void AppendNumber(std::string& out, double v) {
  // to_chars would spell these as nan or inf, which JSON parsers reject.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Without a precision to_chars writes the shortest text that reads back as the same double, at
  // most 24 characters, as in -1.7976931348623157e+308. 32 is therefore enough and the error code
  // is not consulted.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}
}  // namespace

// Lines follow block order, then measurement order; a block without measurements yields no line.
std::vector<std::string> RenderJsonLines(const Message& m) {
  std::vector<std::string> lines;
  for (const Block& b : m.blocks) {
    const int64_t ts = m.version == kV4 ? b.timestamp_s : m.timestamp_s;
    for (const Measurement& meas : b.measurements) {
      std::string s = "{\"type\":" + std::to_string(int(b.type)) + ",\"name\":";
      json::AppendQuoted(s, b.name);
      if (!b.fields.empty()) {
        s += ",\"fields\":[";
        for (size_t i = 0; i < b.fields.size(); ++i) {
          if (i) s += ',';
          json::AppendQuoted(s, b.fields[i].name);
        }
        s += ']';
      }
      s += ",\"timestamp\":" + std::to_string(ts) + ",\"tags\":{";
      for (size_t i = 0; i < meas.tags.size(); ++i) {
        if (i) s += ',';
        json::AppendQuoted(s, meas.tags[i].first);
        s += ':';
        json::AppendQuoted(s, meas.tags[i].second);
      }
      s += '}';
      if (!meas.field_indexes.empty()) {
        s += ",\"field_indexes\":[";
        for (size_t i = 0; i < meas.field_indexes.size(); ++i) {
          if (i) s += ',';
          s += std::to_string(meas.field_indexes[i]);
        }
        s += ']';
      }
      // Just one value takes the scalar form; a measurement with none gets an empty values array.
      if (meas.values.size() == 1) {
        s += ",\"value\":";
        AppendNumber(s, meas.values[0]);
      } else {
        s += ",\"values\":[";
        for (size_t i = 0; i < meas.values.size(); ++i) {
          if (i) s += ',';
          AppendNumber(s, meas.values[i]);
        }
        s += ']';
      }
      s += '}';
      lines.push_back(std::move(s));
    }
  }
  return lines;
}

}  // namespace qarn::metrics_codec::decoded
