// Compact JSON output: no whitespace between tokens, members in the order they
// are written. Strings are escaped the way the envelope and sign blocks
// require: '"' and '\\' escaped; \n, \r, \t as such; other control characters
// as \u00XX (lower-case hex); '<', '>', '&' as \u003c, \u003e, \u0026; U+2028
// and U+2029 as \u2028 and \u2029; each invalid UTF-8 byte as \ufffd.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qarn::json {

// AppendQuoted appends `s` as a JSON string literal.
void AppendQuoted(std::string& out, std::string_view s);

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  bool need_comma_ = false;
};

// EncodeStringMap returns the compact object of `m` with keys in ascending
// byte order (std::map order); an empty map gives "{}".
std::string EncodeStringMap(const std::map<std::string, std::string>& m);

}  // namespace qarn::json
