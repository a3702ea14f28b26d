#include "services/logs/value.h"

#include <charconv>
#include <cmath>

namespace qarn::logs {
namespace {

template <typename N>
void appendDecimal(std::string& out, N n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void appendFixed3(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The largest double has 309 integer digits; with sign, point and three
  // decimals that is well inside the buffer. The conversion is exact and
  // rounds to nearest.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 3);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendValue(std::string& out, const Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(const Value::Absent&) const {}
    void operator()(const std::string& s) const { out += s; }
    void operator()(const Bytes& b) const { out += AsChars(b); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(const ErrorValue& e) const { out += e.message; }
    void operator()(Value::Signed n) const { appendDecimal(out, n.v); }
    void operator()(Value::Unsigned n) const { appendDecimal(out, n.v); }
    void operator()(Value::Small n) const { appendDecimal(out, n.v); }
    // A float widens to double exactly, so rounding the wide value to three
    // decimals gives the same digits as rounding the narrow one.
    void operator()(float f) const { appendFixed3(out, static_cast<double>(f)); }
    void operator()(double d) const { appendFixed3(out, d); }
    void operator()(const OtherValue& o) const { out += o.text; }
  };
  std::visit(Visitor{out}, v.storage());
}

std::string Value2Str(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace qarn::logs
