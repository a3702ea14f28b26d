/*
 * Builds typed values starting from a null one, and frees trees of any depth without deep
 * recursion. Each factory sets the type tag and fills the storage that type uses, leaving the
 * other fields at their defaults. Unused containers therefore stay empty, so the destructor can
 * test both vectors without looking at the tag.
 */
#include "worker/json/value.h"

#include <utility>

namespace qarn::json {

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.type_ = Type::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.text_ = std::move(s);
  return v;
}

// Stores only a pointer and a length, so the bytes must outlive this value and its copies.
Value Value::BorrowedString(std::string_view s) {
  Value v;
  v.type_ = Type::kString;
  v.borrowed_ = true;
  v.borrowedData_ = s.data();
  v.borrowedSize_ = s.size();
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::kObject;
  v.members_ = std::move(members);
  return v;
}

namespace {

bool HasChildren(const Value& v) { return !v.items().empty() || !v.members().empty(); }

}  // namespace

// The default member-wise destructor would recurse once per nesting level.
// Instead, grandchildren are moved onto a work list so that every Value
// destroyed here has no containers below it.
Value::~Value() {
  bool nested = false;
  for (const Value& c : items_) nested = nested || HasChildren(c);
  for (const Member& m : members_) nested = nested || HasChildren(m.second);
  if (!nested) return;

  std::vector<Value> work;
  auto take = [&work](std::vector<Value>& items, std::vector<Member>& members) {
    for (Value& c : items) {
      if (HasChildren(c)) work.push_back(std::move(c));
    }
    for (Member& m : members) {
      if (HasChildren(m.second)) work.push_back(std::move(m.second));
    }
    items.clear();
    members.clear();
  };
  take(items_, members_);
  while (!work.empty()) {
    Value v = std::move(work.back());
    // Popped before take runs, because take may push new entries onto the same list. The local v
    // then dies with both vectors empty.
    work.pop_back();
    take(v.items_, v.members_);
  }
}

}  // namespace qarn::json
