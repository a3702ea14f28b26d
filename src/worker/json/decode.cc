#include "worker/json/decode.h"

#include <charconv>
#include <limits>
#include <utility>

#include "worker/json/utf8.h"

namespace qarn::json {
namespace {

using Type = Value::Type;

const char* TypeName(Type t) {
  switch (t) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "value";
}

tl::unexpected<Error> WrongType(const Value& v, const char* want) {
  return Fail(std::string("cannot decode ") + TypeName(v.type()) + " as " + want);
}

// NextFolded returns the case-folded code point at s[i] and advances i.
// ASCII letters fold to upper case; KELVIN SIGN and LATIN SMALL LETTER LONG S
// fold onto 'K' and 'S', the only non-ASCII simple case folds that reach ASCII
// letters. Other code points stand for themselves, and an ill-formed byte is
// read as U+FFFD.
uint32_t NextFolded(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const unsigned char c = *p;
  if (c < 0x80) {
    ++i;
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  }
  const size_t n = internal::Utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  const uint32_t cp = internal::DecodeUtf8(p, n);
  if (cp == 0x212A) return 'K';
  if (cp == 0x017F) return 'S';
  return cp;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

bool KeyMatches(std::string_view key, std::string_view name) {
  return key == name || FoldEqual(key, name);
}

Status DecodeObject(const Value& v, std::span<const Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongType(v, "object");
  for (const Value::Member& m : v.members()) {
    const Field* target = nullptr;
    for (const Field& f : fields) {
      if (m.first == f.name) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const Field& f : fields) {
        if (FoldEqual(m.first, f.name)) {
          target = &f;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    if (Status st = target->decode(m.second); !st) return st;
  }
  return {};
}

Status DecodeInto(const Value& v, std::string* out) {
  if (v.is_null()) return {};
  if (v.type() != Type::kString) return WrongType(v, "string");
  *out = v.text();
  return {};
}

Status DecodeInto(const Value& v, std::optional<std::string>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (v.type() != Type::kString) return WrongType(v, "string");
  *out = v.text();
  return {};
}

Status DecodeInto(const Value& v, bool* out) {
  if (v.is_null()) return {};
  if (v.type() != Type::kBool) return WrongType(v, "bool");
  *out = v.boolean();
  return {};
}

Status DecodeInto(const Value& v, std::optional<bool>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (v.type() != Type::kBool) return WrongType(v, "bool");
  *out = v.boolean();
  return {};
}

// Integer fields take the number's text as a plain decimal integer: a
// fraction or exponent is an error even when the value would be whole.
Status DecodeInto(const Value& v, int64_t* out) {
  if (v.is_null()) return {};
  if (v.type() != Type::kNumber) return WrongType(v, "int64");
  const std::string_view t = v.text();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) {
    return Fail("cannot decode number " + std::string(t) + " as int64");
  }
  *out = n;
  return {};
}

// Unsigned fields accept no sign at all, so "-0" is as invalid as "-1".
Status DecodeInto(const Value& v, std::optional<uint32_t>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (v.type() != Type::kNumber) return WrongType(v, "uint32");
  const std::string_view t = v.text();
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || t[0] == '-' || ec != std::errc() || end != t.data() + t.size()) {
    return Fail("cannot decode number " + std::string(t) + " as uint32");
  }
  *out = n;
  return {};
}

// A null member value decodes to the empty string, as it would into a fresh
// string; any other non-string member is an error.
Status DecodeInto(const Value& v, std::optional<std::map<std::string, std::string>>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_object()) return WrongType(v, "string map");
  if (!out->has_value()) out->emplace();
  for (const Value::Member& m : v.members()) {
    if (m.second.is_null()) {
      (**out)[m.first] = std::string();
      continue;
    }
    if (m.second.type() != Type::kString) return WrongType(m.second, "string");
    (**out)[m.first] = m.second.text();
  }
  return {};
}

}  // namespace qarn::json
