// Decoding JSON values into records, with the rules request bodies and the
// frame envelope follow:
//   - unknown keys are ignored;
//   - a key matches a field exactly or else without regard to letter case;
//   - a key given twice keeps its last value (fields are assigned in
//     document order);
//   - JSON null leaves a field as it is (optional fields become empty);
//   - a value of the wrong JSON type is an error, as is a number with a
//     fraction or exponent for an integer field, or one out of range.
//
// Decoding stops at the first error; fields assigned before it keep their new
// values, so callers discard the record on failure.
//
// Nested records are decoded with a Field whose lambda calls DecodeObject on
// the member value:
//
//   std::optional<Encryption> enc;
//   DecodeObject(body, {
//       Bind("input_json", &req.input_json),
//       Field{"encryption", [&](const Value& v) -> Status {
//         if (v.is_null()) { enc.reset(); return {}; }
//         if (!enc) enc.emplace();
//         return DecodeObject(v, {Bind("salt", &enc->salt)});
//       }},
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "worker/json/value.h"

namespace qarn::json {

struct Field {
  std::string_view name;
  std::function<Status(const Value&)> decode;
};

// DecodeObject assigns the members of `v` to `fields` in document order. `v`
// must be an object or null (null decodes nothing); any other value is an
// error. A key selects the field whose name it equals, else the first field
// KeyMatches accepts.
Status DecodeObject(const Value& v, std::span<const Field> fields);
inline Status DecodeObject(const Value& v, std::initializer_list<Field> fields) {
  return DecodeObject(v, std::span<const Field>(fields.begin(), fields.size()));
}

// KeyMatches reports whether a document key selects the field `name`: equal
// bytes, or equal after simple case folding (ASCII letters, plus U+212A
// KELVIN SIGN as k and U+017F LATIN SMALL LETTER LONG S as s).
bool KeyMatches(std::string_view key, std::string_view name);

Status DecodeInto(const Value& v, std::string* out);                   // null: unchanged
Status DecodeInto(const Value& v, std::optional<std::string>* out);    // null: reset
Status DecodeInto(const Value& v, bool* out);                          // null: unchanged
Status DecodeInto(const Value& v, std::optional<bool>* out);           // null: reset
// Integers are plain decimal text: "-0" is 0 for int64, while unsigned
// fields reject any sign.
Status DecodeInto(const Value& v, int64_t* out);                       // null: unchanged
Status DecodeInto(const Value& v, std::optional<uint32_t>* out);       // null: reset
// String maps merge into an existing map; null resets. Every member value
// must be a string, except that a null member stores "".
Status DecodeInto(const Value& v, std::optional<std::map<std::string, std::string>>* out);

// Bind returns a Field that decodes into `out` with the matching DecodeInto.
template <typename T>
Field Bind(std::string_view name, T* out) {
  return Field{name, [out](const Value& v) { return DecodeInto(v, out); }};
}

}  // namespace qarn::json
