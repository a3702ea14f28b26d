// Value: a parsed JSON document. Numbers keep their source text so that no
// precision is lost and callers decide how strictly to convert them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn::json {

class Value {
 public:
  enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null
  // Copies and moves are member-wise; destruction is iterative so that a
  // deeply nested document cannot exhaust the stack when it is freed.
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  static Value Bool(bool b);
  static Value Number(std::string text);
  static Value String(std::string s);
  // BorrowedString is a string whose contents live elsewhere (ParseInPlace);
  // copies of the value share them.
  static Value BorrowedString(std::string_view s);
  static Value Array(std::vector<Value> items);
  static Value Object(std::vector<Member> members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_object() const { return type_ == Type::kObject; }
  bool boolean() const { return bool_; }
  // borrowed reports a string whose contents live outside the value.
  bool borrowed() const { return borrowed_; }
  // text is the number's source text or the string's unescaped contents.
  std::string_view text() const { return borrowed_ ? std::string_view(borrowedData_, borrowedSize_) : text_; }
  const std::vector<Value>& items() const { return items_; }
  // members keeps document order and duplicate keys.
  const std::vector<Member>& members() const { return members_; }

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  bool borrowed_ = false;
  const char* borrowedData_ = nullptr;
  size_t borrowedSize_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

}  // namespace qarn::json
