/*
 * Turns strings, tags and numbers into the little-endian bytes of agent messages and reads them
 * back, with the hash, text and buffer helpers around that. Encoders append to the caller's
 * buffer, while the FillBack functions overwrite bytes already in it. On the reading side
 * DecodeMetricMeasurementTs goes through DecodeStrArray and DecodeStr, whose views point into the
 * input, until BuildTsFromStrArray copies them into Tags.
 */
#include "services/metrics_codec/wire.h"

#include <bit>
#include <cstdio>
#include <mutex>

#include "platform/stdio.h"

namespace qarn::metrics_codec {

uint32_t HashTags(const Tags& tags) {
  if (tags.empty()) return 0;
  uint32_t h = kFnvOffset;
  // Over the bytes that are written: strings are cut to 255 bytes on the wire.
  for (const Tag& t : tags) {
    // Key and value bytes run together, so the tag "ab"="c" hashes like "a"="bc"; equal hashes do
    // not prove equal tags.
    h = FnvAdd(FnvAdd(h, std::string_view(t.Key).substr(0, kMaxEncodedString)),
               std::string_view(t.Value).substr(0, kMaxEncodedString));
  }
  return h;
}

std::string Printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    // The backslash is escaped too, as \x5c, so an escape in the output cannot be confused with
    // the same characters in the input.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(char(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void DiagLine(std::string_view text) {
  std::string line = Printable(text);
  // Added after Printable, which would have turned the line break into \x0a.
  line.push_back('\n');
  platform::WriteStderr(line);
}

void EncodeStr(Bytes& out, std::string_view s) {
  // A string of 255 bytes or more, the limit itself included, is reported on
  // the diagnostic log and kept to its first 255 bytes.
  if (s.size() >= kMaxEncodedString) {
    DiagLine("found an invalid string, length: " + std::to_string(s.size()) + ", first " +
             std::to_string(kMaxEncodedString) + " content: " + std::string(s.substr(0, kMaxEncodedString)));
    s = s.substr(0, kMaxEncodedString);
  }
  AppendU32Le(out, uint32_t(s.size()));
  Append(out, AsBytes(s));
}

Status EncodeStrArray(Bytes& out, const std::vector<std::string_view>& strs) {
  // Checked before anything is appended, so a refused array leaves the buffer as it was.
  if (strs.size() > kMaxArrayEntries) return Fail("too_many_strings_in_the_array");
  AppendU32Le(out, uint32_t(strs.size()));
  for (std::string_view s : strs) EncodeStr(out, s);
  return {};
}

Status EncodeFloatArray(Bytes& out, const std::vector<double>& values) {
  if (values.size() > kMaxArrayEntries) return Fail("too_many_values");
  AppendU32Le(out, uint32_t(values.size()));
  for (double v : values) {
    // Each value carries its own size, so it takes 12 bytes; an array of two is 4 + 2 * 12 = 28
    // bytes.
    AppendU32Le(out, 8);
    AppendU64Le(out, std::bit_cast<uint64_t>(v));
  }
  return {};
}

Status EncodeTags(Bytes& out, const Tags& tags) {
  // The count written is of strings, two per tag. Half the limit is 1073741823 tags, which doubles
  // to 2147483646 and still fits.
  if (tags.size() > kMaxArrayEntries / 2) return Fail("too_many_strings_in_the_array");
  AppendU32Le(out, uint32_t(tags.size() * 2));
  for (const Tag& t : tags) {
    EncodeStr(out, t.Key);
    EncodeStr(out, t.Value);
  }
  return {};
}

void FillBackInt64(Bytes& buf, size_t pos, int64_t v) {
  const uint64_t u = uint64_t(v);
  // Low half first, which together with the little-endian halves gives a little-endian i64.
  // Neither FillBack function checks pos against the buffer's size.
  StoreU32Le(buf.data() + pos, uint32_t(u));
  StoreU32Le(buf.data() + pos + 4, uint32_t(u >> 32));
}

void FillBackUint32(Bytes& buf, size_t pos, uint32_t v) { StoreU32Le(buf.data() + pos, v); }

Result<std::string_view> DecodeStr(ByteView in, size_t& pos) {
  // Needed before subspan, which has no defined result for an offset past the end. A pos equal to
  // the size passes here and fails at the length read.
  if (pos > in.size()) return Fail("no_enough_bytes_for_a_string");
  ByteReader r(in.subspan(pos));
  uint32_t len = 0;
  if (!r.U32Le(&len)) return Fail("no_enough_bytes_for_a_string");
  if (len > kMaxEncodedString) {
    constexpr size_t kAround = 16;
    // Stops at the start of the input: pos 20 shows bytes 4 to 19, pos 10 only the 10 bytes there
    // are.
    const size_t before_start = pos >= kAround ? pos - kAround : 0;
    const std::string_view all = AsChars(in);
    const std::string_view before = all.substr(before_start, pos - before_start);
    const std::string_view after = all.substr(pos + 4, kAround);
    return Fail("string is too long: " + std::to_string(len) + ", pos: " + std::to_string(pos) +
                ", show " + std::to_string(kAround) + " bytes around, before: " + Printable(before) +
                ", after: " + Printable(after));
  }
  ByteView body;
  if (!r.Bytes(len, &body)) return Fail("no_enough_bytes_for_a_string");
  // Moves past the length and the bytes: "abc" at pos 4 leaves pos at 11.
  pos += 4 + len;
  return AsChars(body);
}

Result<size_t> DecodeStrArray(ByteView in, std::vector<std::string_view>& out) {
  ByteReader r(in);
  uint32_t count = 0;
  if (!r.U32Le(&count)) return Fail("no_enough_bytes_for_a_string_array");
  // Every entry takes at least its 4-byte length, so what remains bounds how
  // many can really follow; the count itself is never trusted for memory.
  const size_t room = r.remaining() / 4;
  std::vector<std::string_view> strs;
  // With a count of 1000000 but 40 bytes left, room is 10 and only 10 entries are reserved; the
  // loop then fails at the first entry that is missing.
  strs.reserve(count < room ? count : room);
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    auto s = DecodeStr(in, pos);
    if (!s) return Fail(s.error());
    strs.push_back(*s);
  }
  // Assigned only now, so a failed read leaves the caller's vector untouched.
  out = std::move(strs);
  return pos;
}

Result<Tags> BuildTsFromStrArray(const std::vector<std::string_view>& strs) {
  if (strs.size() % 2 != 0) return Fail("the count of strings is odd: " + std::to_string(strs.size()));
  Tags tags;
  tags.reserve(strs.size() / 2);
  for (size_t i = 0; i < strs.size(); i += 2) tags.push_back({std::string(strs[i]), std::string(strs[i + 1])});
  return tags;
}

Result<MeasurementTags> DecodeMetricMeasurementTs(ByteView measurement) {
  ByteReader r(measurement);
  MeasurementTags m;
  if (!r.U32Le(&m.hash)) return Fail("no_enough_bytes_for_a_string_array");
  std::vector<std::string_view> strs;
  auto used = DecodeStrArray(r.rest(), strs);
  if (!used) return Fail(used.error());
  auto tags = BuildTsFromStrArray(strs);
  if (!tags) return Fail(tags.error());
  m.tags = std::move(*tags);
  // The hash's 4 bytes plus the array: for the single tag "a"="b" that is 4 + (4 + 5 + 5) = 18.
  m.consumed = 4 + *used;
  return m;
}

namespace {
constexpr size_t kPacketSize = 256;
constexpr size_t kMaxPooledPackets = 64;

struct PacketPool {
  std::mutex mu;
  std::vector<Bytes> free;
};
// Leaked on purpose: threads may still lend packets while the process exits.
PacketPool& Packets() {
  static PacketPool* pool = new PacketPool;
  return *pool;
}
}  // namespace

Bytes NewPacket() {
  PacketPool& pool = Packets();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      // Kept packets were emptied by PutPacket, so the borrower gets no old bytes, only the
      // capacity.
      Bytes b = std::move(pool.free.back());
      pool.free.pop_back();
      return b;
    }
  }
  Bytes b;
  b.reserve(kPacketSize);
  return b;
}

void PutPacket(Bytes&& packet) {
  // Packets that grew far beyond their size are let go rather than kept.
  if (packet.capacity() > 16 * kPacketSize) return;
  packet.clear();
  PacketPool& pool = Packets();
  std::lock_guard lock(pool.mu);
  if (pool.free.size() < kMaxPooledPackets) pool.free.push_back(std::move(packet));
}

}  // namespace qarn::metrics_codec
