// JSON text for request bodies and documents built by tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qarn::testing {

// Quoted is `s` as a JSON string, quotes included, escaped as the worker's
// writer escapes it.
std::string Quoted(std::string_view s);

// JsonObject joins `members` ("name":value texts) into one object.
std::string JsonObject(std::initializer_list<std::string_view> members);

// Nested wraps `inner` in `depth` containers, each opened with `open` and
// closed with `close`: Nested(2, "[", "]", "1") is "[[1]]".
std::string Nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "");

}  // namespace qarn::testing
