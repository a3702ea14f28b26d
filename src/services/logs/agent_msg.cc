/*
 * Encodes and decodes Msg and MsgBatch in the protocol-buffers wire format. Encoding takes two
 * passes: Size adds up the exact length, the buffer is grown by it or checked against it, and the
 * bytes are then written through a bare pointer with no bounds checks. The size helpers and the
 * put helpers therefore have to change together. Decoding reads key by key from a ByteReader,
 * skips unknown fields and returns the first error, leaving in the object what was decoded up to
 * then.
 */
#include "services/logs/agent_msg.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qarn::logs {
namespace {

// A key is (field << 3) | wire type: (1 << 3) | 2 = 0x0A and (2 << 3) | 2 = 0x12. Both fit in one
// byte, which is the 1 that the size helpers add per key.
constexpr uint8_t kLenField1 = 0x0A;  // field 1, wire type 2
constexpr uint8_t kLenField2 = 0x12;  // field 2, wire type 2

// Nested groups inside skipped unknown fields are tracked with a counter, not
// recursion; deeper nesting than this is refused.
constexpr int kMaxGroupDepth = 100;

enum WireType { kVarint = 0, kFixed64 = 1, kBytes = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Seven bits go into each byte, so 127 takes one byte, 300 takes two and the largest 64-bit value
// ten; zero still takes one.
inline size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The low seven bits go first, with the high bit set on every byte but the last: 300 becomes 0xAC
// 0x02.
inline uint8_t* putVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline uint8_t* putBytes(uint8_t* p, uint8_t key, std::string_view s) {
  *p++ = key;
  p = putVarint(p, s.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Key and value are both counted even when empty, because EncodeRaw writes both. The entry "a" =
// "bc" takes 3 + 4 = 7 bytes, which fieldSize turns into 9.
inline size_t entrySize(const std::string& k, const std::string& v) {
  return 1 + varintSize(k.size()) + k.size() + 1 + varintSize(v.size()) + v.size();
}

inline size_t fieldSize(size_t len) { return 1 + varintSize(len) + len; }

// ---- decoding ----

Status readVarint(ByteReader& r, uint64_t* v) {
  switch (r.Uvarint(v)) {
    case ByteReader::VarintStatus::kOk:
      return {};
    case ByteReader::VarintStatus::kOverflow:
      return Fail("proto: integer overflow");
    case ByteReader::VarintStatus::kTruncated:
      break;
  }
  return Fail(UnexpectedEofError());
}

// readLengthDelimited reads a length and the bytes it covers; the length is
// checked against what remains before anything is taken.
Status readLengthDelimited(ByteReader& r, ByteView* out) {
  uint64_t n = 0;
  if (auto s = readVarint(r, &n); !s) return s;
  // Lengths with the top bit set are refused here, before the conversion to size_t.
  if (static_cast<int64_t>(n) < 0) return Fail("proto: negative length found during unmarshaling");
  if (!r.Bytes(static_cast<size_t>(n), out)) return Fail(UnexpectedEofError());
  return {};
}

Status skipScalar(ByteReader& r, int wire_type) {
  uint64_t ignored = 0;
  ByteView view;
  switch (wire_type) {
    case kVarint:
      return readVarint(r, &ignored);
    case kFixed64:
      return r.Skip(8) ? Status() : Fail(UnexpectedEofError());
    case kBytes:
      return readLengthDelimited(r, &view);
    case kFixed32:
      return r.Skip(4) ? Status() : Fail(UnexpectedEofError());
    default:
      return Fail("proto: illegal wireType " + std::to_string(wire_type));
  }
}

// skipField skips the value of an unknown field whose key has been read.
Status skipField(ByteReader& r, int wire_type) {
  if (wire_type == kEndGroup) return Fail("proto: unexpected end group");
  if (wire_type != kStartGroup) return skipScalar(r, wire_type);
  // The caller has already read the opening key, so one group is open; the loop ends when its end
  // marker brings the count back to zero.
  int depth = 1;
  while (depth > 0) {
    uint64_t key = 0;
    if (auto s = readVarint(r, &key); !s) return s;
    const int wt = static_cast<int>(key & 7);
    if (wt == kStartGroup) {
      if (++depth > kMaxGroupDepth) return Fail("proto: exceeded maximum group nesting");
    } else if (wt == kEndGroup) {
      --depth;
    } else if (auto s = skipScalar(r, wt); !s) {
      return s;
    }
  }
  return {};
}

// readKey reads a field key and applies the checks every record shares.
Status readKey(ByteReader& r, std::string_view record, int32_t* field, int* wire_type) {
  uint64_t key = 0;
  if (auto s = readVarint(r, &key); !s) return s;
  *field = static_cast<int32_t>(key >> 3);
  *wire_type = static_cast<int>(key & 7);
  if (*wire_type == kEndGroup) return Fail("proto: " + std::string(record) + ": wiretype end group for non-group");
  // The field number was narrowed to 32 bits above, so a huge one can turn up negative here; a key
  // of 0x02 gives field 0 and is refused too.
  if (*field <= 0)
    return Fail("proto: " + std::string(record) + ": illegal tag " + std::to_string(*field) + " (wire type " +
                std::to_string(*wire_type) + ")");
  return {};
}

Status wrongWireType(int wire_type, std::string_view field) {
  return Fail("proto: wrong wireType = " + std::to_string(wire_type) + " for field " + std::string(field));
}

// decodeTagEntry reads one map entry; a missing key or value is empty, later
// occurrences of either replace earlier ones, other fields are skipped.
Status decodeTagEntry(ByteView data, StringMap& tags) {
  ByteReader r(data);
  ByteView key, value;
  while (!r.empty()) {
    uint64_t k = 0;
    if (auto s = readVarint(r, &k); !s) return s;
    const uint64_t field = k >> 3;
    const int wt = static_cast<int>(k & 7);
    // Field 1 or 2 with another wire type is skipped like an unknown field, whereas Msg::Unmarshal
    // refuses it.
    if ((field == 1 || field == 2) && wt == kBytes) {
      if (auto s = readLengthDelimited(r, field == 1 ? &key : &value); !s) return s;
    } else if (auto s = skipField(r, wt); !s) {
      return s;
    }
  }
  // The views point into `data`, so the bytes are copied here; a key already in `tags` takes the
  // newer value.
  tags.insert_or_assign(std::string(AsChars(key)), std::string(AsChars(value)));
  return {};
}

}  // namespace

// ---- Msg ----

size_t Msg::Size() const {
  size_t n = msg.empty() ? 0 : fieldSize(msg.size());
  for (const auto& [k, v] : tags) n += fieldSize(entrySize(k, v));
  return n;
}

uint8_t* Msg::EncodeRaw(uint8_t* p) const {
  if (!msg.empty()) p = putBytes(p, kLenField1, msg);
  for (const auto& [k, v] : tags) {
    *p++ = kLenField2;
    p = putVarint(p, entrySize(k, v));
    p = putBytes(p, kLenField1, k);
    p = putBytes(p, kLenField2, v);
  }
  return p;
}

void Msg::AppendTo(Bytes& out) const {
  const size_t at = out.size();
  // Resizing may move the storage, so the write position is taken from data() only afterwards;
  // bytes already in `out` stay in front.
  out.resize(at + Size());
  EncodeRaw(out.data() + at);
}

Result<Bytes> Msg::Marshal() const {
  Bytes out;
  AppendTo(out);
  return out;
}

Result<size_t> Msg::MarshalTo(std::span<uint8_t> buf) const {
  const size_t n = Size();
  if (buf.size() < n) return Fail("proto: buffer too small");
  EncodeRaw(buf.data());
  return n;
}

void Msg::Reset() {
  msg.clear();
  tags.clear();
}

Status Msg::Unmarshal(ByteView data) {
  Reset();
  ByteReader r(data);
  while (!r.empty()) {
    int32_t field = 0;
    int wt = 0;
    if (auto s = readKey(r, "Msg", &field, &wt); !s) return s;
    ByteView value;
    switch (field) {
      case 1:
        if (wt != kBytes) return wrongWireType(wt, "Msg");
        if (auto s = readLengthDelimited(r, &value); !s) return s;
        // A repeated field 1 replaces the earlier bytes, while each field 2 adds to the tags.
        msg.assign(AsChars(value));
        break;
      case 2:
        if (wt != kBytes) return wrongWireType(wt, "Tags");
        if (auto s = readLengthDelimited(r, &value); !s) return s;
        if (auto s = decodeTagEntry(value, tags); !s) return s;
        break;
      default:
        if (auto s = skipField(r, wt); !s) return s;
    }
  }
  return {};
}

// ---- MsgBatch ----

size_t MsgBatch::Size() const {
  size_t n = 0;
  // An empty record still takes two bytes, its key and a zero length, so the number of records
  // survives a round trip.
  for (const auto& m : msgs) n += fieldSize(m.Size());
  return n;
}

void MsgBatch::AppendTo(Bytes& out) const {
  const size_t at = out.size();
  out.resize(at + Size());
  uint8_t* p = out.data() + at;
  for (const auto& m : msgs) {
    *p++ = kLenField1;
    p = putVarint(p, m.Size());
    p = m.EncodeRaw(p);
  }
}

Result<Bytes> MsgBatch::Marshal() const {
  Bytes out;
  AppendTo(out);
  return out;
}

Result<size_t> MsgBatch::MarshalTo(std::span<uint8_t> buf) const {
  const size_t n = Size();
  if (buf.size() < n) return Fail("proto: buffer too small");
  uint8_t* p = buf.data();
  for (const auto& m : msgs) {
    *p++ = kLenField1;
    p = putVarint(p, m.Size());
    p = m.EncodeRaw(p);
  }
  return n;
}

Status MsgBatch::Unmarshal(ByteView data) {
  Reset();
  ByteReader r(data);
  while (!r.empty()) {
    int32_t field = 0;
    int wt = 0;
    if (auto s = readKey(r, "MsgBatch", &field, &wt); !s) return s;
    if (field != 1) {
      if (auto s = skipField(r, wt); !s) return s;
      continue;
    }
    if (wt != kBytes) return wrongWireType(wt, "Msgs");
    ByteView value;
    if (auto s = readLengthDelimited(r, &value); !s) return s;
    // The record is added only once its bytes are known to be present.
    msgs.emplace_back();
    // Decoded in place: on an error the partly read record stays last in msgs.
    if (auto s = msgs.back().Unmarshal(value); !s) return s;
  }
  return {};
}

}  // namespace qarn::logs
