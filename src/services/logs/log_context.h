// LogContext: the request values a caller attaches to a log record. Only two
// keys matter to the log line: "K_LOGID" (the log id, a string or a reference
// to one) and "K_SPANID" (the span id, an unsigned 64-bit integer). Values of
// any other kind under those keys are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace qarn::logs {

inline constexpr std::string_view kLogIDKey = "K_LOGID";
inline constexpr std::string_view kSpanIDKey = "K_SPANID";

using ContextValue =
    std::variant<std::string, std::shared_ptr<const std::string>, uint64_t, int64_t, bool, double>;

struct LogContext {
  std::map<std::string, ContextValue, std::less<>> values;
};

// LogIDDefault returns the log id of `ctx`, or "-" when the context is absent,
// has no "K_LOGID" value, that value is not a string (or a reference to one)
// or it is empty. The view lives as long as the context.
std::string_view LogIDDefault(const LogContext* ctx);

// SpanIDFromContext returns the span id of `ctx`, or 0 when the context is
// absent or "K_SPANID" is missing or not an unsigned 64-bit integer.
uint64_t SpanIDFromContext(const LogContext* ctx);

}  // namespace qarn::logs
