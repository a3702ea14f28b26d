// Value: one dynamically typed value of a log record's key-value list, and
// Value2Str, the rule that turns any of them into text.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::logs {

// ErrorValue is a value that is an error: it renders as its message.
struct ErrorValue {
  std::string message;
};

// OtherValue is any other value, already in its ordinary human-readable text
// form (structures, lists, maps, pointers); the caller chooses that form.
struct OtherValue {
  std::string text;
};

class Value {
 public:
  struct Absent {};
  struct Signed { int64_t v; };
  struct Unsigned { uint64_t v; };
  // Eight-bit integers have no rule of their own and come out through the
  // general form, which is also plain decimal.
  struct Small { int16_t v; };
  using Storage = std::variant<Absent, std::string, Bytes, bool, ErrorValue, Signed, Unsigned, float, double,
                               Small, OtherValue>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : v_(s ? Storage(std::string(s)) : Storage(Absent{})) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(bool b) : v_(b) {}
  Value(ErrorValue e) : v_(std::move(e)) {}
  Value(const Error& e) : v_(ErrorValue{e.message}) {}
  Value(float f) : v_(f) {}
  Value(double d) : v_(d) {}
  Value(OtherValue o) : v_(std::move(o)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) {
    if constexpr (sizeof(T) == 1) {
      v_ = Small{static_cast<int16_t>(n)};
    } else if constexpr (std::is_signed_v<T>) {
      v_ = Signed{static_cast<int64_t>(n)};
    } else {
      v_ = Unsigned{static_cast<uint64_t>(n)};
    }
  }

  const Storage& storage() const { return v_; }
  bool absent() const { return std::holds_alternative<Absent>(v_); }

 private:
  Storage v_;
};

// AppendValue appends the text of `v` to `out`:
//   absent -> empty; string and byte list -> themselves; bool -> true/false;
//   error -> its message; integers -> decimal; floats -> fixed-point with
//   three decimals ("+Inf", "-Inf", "NaN"); anything else -> its text form.
void AppendValue(std::string& out, const Value& v);

// Value2Str returns the text of `v` (see AppendValue).
std::string Value2Str(const Value& v);

}  // namespace qarn::logs
