/*
 * Builds JSON text for tests by plain concatenation; only Quoted escapes its input.
 */
#include "support/json/json_text.h"

#include "worker/json/writer.h"

namespace qarn::testing {

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

std::string JsonObject(std::initializer_list<std::string_view> members) {
  std::string s = "{";
  for (std::string_view m : members) {
    // A size above 1 means something follows the brace, so the first member gets no comma.
    if (s.size() > 1) s += ",";
    s += m;
  }
  return s + "}";
}

std::string Nested(int depth, std::string_view open, std::string_view close, std::string_view inner) {
  std::string s;
  // A negative depth would turn into a huge size in the cast.
  if (depth > 0) s.reserve(static_cast<size_t>(depth) * (open.size() + close.size()) + inner.size());
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace qarn::testing
