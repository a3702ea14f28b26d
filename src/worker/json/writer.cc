/*
 * Writes compact JSON into one growing string. Begin and value calls first let Separate add a
 * pending comma, then append their token and record whether the next sibling needs one. Callers
 * must balance Begin and End calls and put Key before each object member's value, since the writer
 * keeps no nesting stack. Keys and strings both pass through AppendQuoted, so they are escaped
 * alike.
 */
#include "worker/json/writer.h"

#include <array>
#include <charconv>

#include "worker/json/utf8.h"

namespace qarn::json {
namespace {

// kSafe marks the ASCII bytes that are copied as they are. Bytes of 0x80 and
// above are handled as UTF-8.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

void AppendEscapedAscii(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

template <typename T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes always hold a 64-bit integer
  out.append(buf, end);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // Bytes from run up to p need no escaping but are not copied yet. Each escape must flush them
  // before p moves, then restart run after the escaped input.
  const unsigned char* run = p;
  auto flush = [&]() { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (kSafe[c]) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush();
      AppendEscapedAscii(out, c);
      run = ++p;
      continue;
    }
    const size_t n = internal::Utf8SequenceLength(p, end);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      run = ++p;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in some script parsers.
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush();
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
      continue;
    }
    // A well-formed sequence stays in the pending run and is copied unchanged by a later flush.
    p += n;
  }
  flush();
  out.push_back('"');
}

void Writer::Separate() {
  if (need_comma_) out_.push_back(',');
}

Writer& Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // The closed container is itself a finished element of its parent, so one flag suffices at any
  // depth: after [1] inside an array, the next value gets a comma.
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  Separate();
  AppendQuoted(out_, k);
  out_.push_back(':');
  // Cleared so that the value after the colon gets no comma; writing that value sets it again for
  // the next key.
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Separate();
  AppendInteger(out_, v);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Separate();
  AppendInteger(out_, v);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

std::string EncodeStringMap(const std::map<std::string, std::string>& m) {
  Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
  return w.Take();
}

}  // namespace qarn::json
