// Strict JSON reading.
//
// Both entry points accept exactly one JSON value surrounded by optional
// whitespace (space, tab, CR, LF). Errors:
//   - "EOF" (kind kEof): no value at all (empty or only whitespace);
//   - "unexpected EOF" (kind kUnexpectedEof): the text ends inside a value;
//   - a syntax error (kind kSyntax) whose message describes the problem, e.g.
//     "invalid character 'x' looking for beginning of value", with `offset`
//     set to the number of bytes consumed up to and including the offending
//     byte;
//   - "extra trailing data" when a second complete value follows the first;
//   - nesting deeper than kMaxDepth arrays/objects is an error, never a stack
//     overflow.
#pragma once

#include <span>
#include <string_view>

#include "common/error.h"
#include "worker/json/value.h"

namespace qarn::json {

inline constexpr int kMaxDepth = 10000;

// validateStrictJSONBytes checks that `text` is exactly one JSON value without
// building it. Numbers are checked for syntax only, so 1e999 passes. Bytes
// inside strings are not checked for UTF-8 validity (they would be replaced
// when decoded, not rejected).
Status validateStrictJSONBytes(std::string_view text);

// Parse builds the value. Strings are unescaped; invalid UTF-8 and lone
// surrogate escapes become U+FFFD.
Result<Value> Parse(std::string_view text);

// ParseInPlace is Parse for a text the caller owns and no longer needs: string
// values are decoded over the text itself and returned as views of it, each
// followed by a NUL byte, so large strings are neither copied nor allocated.
// (A string holding ill-formed UTF-8 may be owned by the value instead: its
// replacement characters can be longer than the bytes they replace.) The text
// must outlive the value; on failure its contents are unspecified. Keys and
// numbers are copied as in Parse.
Result<Value> ParseInPlace(std::span<char> text);

}  // namespace qarn::json
