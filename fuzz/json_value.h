// Rendering and comparing parsed JSON values in the fuzz targets.
#pragma once

#include <string>

#include "worker/json/value.h"
#include "worker/json/writer.h"

namespace qarn::fuzz {

// Render writes `v` back as compact JSON: numbers as their source text,
// strings through the writer's escaping.
inline void Render(const json::Value& v, std::string& out) {
  using T = json::Value::Type;
  switch (v.type()) {
    case T::kNull: out += "null"; break;
    case T::kBool: out += v.boolean() ? "true" : "false"; break;
    case T::kNumber: out += v.text(); break;
    case T::kString: json::AppendQuoted(out, v.text()); break;
    case T::kArray: {
      out += '[';
      bool first = true;
      for (const json::Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        Render(item, out);
      }
      out += ']';
      break;
    }
    case T::kObject: {
      out += '{';
      bool first = true;
      for (const json::Value::Member& m : v.members()) {
        if (!first) out += ',';
        first = false;
        json::AppendQuoted(out, m.first);
        out += ':';
        Render(m.second, out);
      }
      out += '}';
      break;
    }
  }
}

inline bool Same(const json::Value& a, const json::Value& b) {
  using T = json::Value::Type;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::kNull: return true;
    case T::kBool: return a.boolean() == b.boolean();
    case T::kNumber:
    case T::kString: return a.text() == b.text();
    case T::kArray:
      if (a.items().size() != b.items().size()) return false;
      for (size_t i = 0; i < a.items().size(); ++i) {
        if (!Same(a.items()[i], b.items()[i])) return false;
      }
      return true;
    case T::kObject:
      if (a.members().size() != b.members().size()) return false;
      for (size_t i = 0; i < a.members().size(); ++i) {
        if (a.members()[i].first != b.members()[i].first || !Same(a.members()[i].second, b.members()[i].second)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace qarn::fuzz
