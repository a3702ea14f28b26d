// RapidJsonTokens renders a document as tagged, length-prefixed tokens, so
// that our reader and RapidJSON (an independent parser) can be compared
// without a shared value type: RapidJSON fills it as a SAX handler, and
// RenderTokens fills it from one of our values.
#pragma once

#include <cstddef>
#include <string>

#include <rapidjson/reader.h>

#include "worker/json/value.h"

namespace qarn::testing {

class RapidJsonTokens : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidJsonTokens> {
 public:
  std::string out;
  bool Null() { out += "n;"; return true; }
  bool Bool(bool b) { out += b ? "t;" : "f;"; return true; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { Tagged('#', s, n); return true; }
  bool String(const char* s, rapidjson::SizeType n, bool) { Tagged('s', s, n); return true; }
  bool Key(const char* s, rapidjson::SizeType n, bool) { Tagged('k', s, n); return true; }
  bool StartObject() { out += "{"; return true; }
  bool EndObject(rapidjson::SizeType) { out += "}"; return true; }
  bool StartArray() { out += "["; return true; }
  bool EndArray(rapidjson::SizeType) { out += "]"; return true; }
  void Tagged(char tag, const char* s, size_t n) {
    out += tag;
    out += std::to_string(n);
    out += ':';
    out.append(s, n);
  }
};

// RenderTokens appends the tokens of `v` (numbers as their text, so RapidJSON
// must parse with kParseNumbersAsStringsFlag).
inline void RenderTokens(const json::Value& v, RapidJsonTokens& t) {
  using T = json::Value::Type;
  switch (v.type()) {
    case T::kNull: t.Null(); break;
    case T::kBool: t.Bool(v.boolean()); break;
    case T::kNumber: t.Tagged('#', v.text().data(), v.text().size()); break;
    case T::kString: t.Tagged('s', v.text().data(), v.text().size()); break;
    case T::kArray:
      t.StartArray();
      for (const auto& item : v.items()) RenderTokens(item, t);
      t.EndArray(0);
      break;
    case T::kObject:
      t.StartObject();
      for (const auto& m : v.members()) {
        t.Tagged('k', m.first.data(), m.first.size());
        RenderTokens(m.second, t);
      }
      t.EndObject(0);
      break;
  }
}

}  // namespace qarn::testing
