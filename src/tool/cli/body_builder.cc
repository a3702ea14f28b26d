/*
 * Collects assignments in a tree of nodes and prints it as compact JSON. Set turns the value into
 * JSON text first, then walks the dotted key from the root, adding nodes as needed, and stores the
 * text in the last one. Because leaves already hold checked or quoted JSON, printing copies them
 * unchanged.
 */
#include "tool/cli/body_builder.h"

#include "worker/json/reader.h"
#include "worker/json/writer.h"

namespace qarn::cli {

// A Node is either an object (members) or a leaf holding JSON text.
struct BodyBuilder::Node {
  bool isObject = true;
  std::string leaf;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;

  // The nodes are held by pointer, so the result stays valid when `members` grows.
  Node* Member(const std::string& key) {
    for (auto& [k, v] : members) {
      if (k == key) return v.get();
    }
    return nullptr;
  }

  void Append(std::string& out) const {
    if (!isObject) {
      out += leaf;
      return;
    }
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      json::AppendQuoted(out, members[i].first);
      out += ':';
      members[i].second->Append(out);
    }
    out += '}';
  }
};

BodyBuilder::BodyBuilder() : root_(std::make_unique<Node>()) {}
// Defined here because destroying root_ needs the complete Node type, which the header only
// declares.
BodyBuilder::~BodyBuilder() = default;

namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Status BodyBuilder::Set(std::string_view assignment) {
  const std::string prefix = "--set " + std::string(assignment) + ": ";
  size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) return Fail(prefix + "expected key=value or key:=json");
  // For "id:=7", eq is 3 and the ':' before it selects raw JSON, leaving the path "id". The eq > 0
  // test guards the index when the text starts with '='.
  bool rawJson = eq > 0 && assignment[eq - 1] == ':';
  std::string_view path = assignment.substr(0, rawJson ? eq - 1 : eq);
  std::string_view value = assignment.substr(eq + 1);

  std::string leaf;
  if (rawJson) {
    if (auto st = json::validateStrictJSONBytes(value); !st) {
      return Fail(prefix + "value is not JSON: " + st.error().message);
    }
    leaf = Trim(value);
  } else {
    json::AppendQuoted(leaf, value);
  }

  std::vector<std::string> keys;
  for (size_t start = 0;;) {
    size_t dot = path.find('.', start);
    keys.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // Catches "=x", "a..b" and "a." alike.
    if (keys.back().empty()) return Fail(prefix + "empty key");
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }

  // A failed Set leaves the tree unchanged: the walk can fail only at an existing leaf, and once
  // it has added one node, all later ones are new objects.
  Node* node = root_.get();
  std::string walked;
  for (size_t i = 0; i < keys.size(); ++i) {
    const bool last = i + 1 == keys.size();
    Node* child = node->Member(keys[i]);
    if (child == nullptr) {
      node->members.emplace_back(keys[i], std::make_unique<Node>());
      child = node->members.back().second.get();
    }
    walked += (i ? "." : "") + keys[i];
    if (last) {
      child->isObject = false;
      // Setting "a" after "a.b" drops the whole object that "a" held.
      child->members.clear();
      child->leaf = std::move(leaf);
    } else if (!child->isObject) {
      // Raw JSON objects are leaves too, so "a.y=2" after "a:={}" ends here.
      return Fail(prefix + walked + " is not an object");
    }
    node = child;
  }
  return {};
}

std::string BodyBuilder::Json() const {
  std::string out;
  root_->Append(out);
  return out;
}

}  // namespace qarn::cli
