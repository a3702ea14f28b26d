/*
 * Reads the log id and span id from a request context, with "-" and 0 as fallbacks.
 */
#include "services/logs/log_context.h"

namespace qarn::logs {

std::string_view LogIDDefault(const LogContext* ctx) {
  if (ctx == nullptr) return "-";
  auto it = ctx->values.find(kLogIDKey);
  if (it == ctx->values.end()) return "-";
  // Stays empty for other types and for a null pointer, so both end as "-".
  std::string_view id;
  if (auto* s = std::get_if<std::string>(&it->second)) {
    id = *s;
  } else if (auto* p = std::get_if<std::shared_ptr<const std::string>>(&it->second); p && *p) {
    id = **p;
  }
  return id.empty() ? "-" : id;
}

uint64_t SpanIDFromContext(const LogContext* ctx) {
  if (ctx == nullptr) return 0;
  auto it = ctx->values.find(kSpanIDKey);
  if (it == ctx->values.end()) return 0;
  // The type must match exactly: an int64_t 7 yields 0.
  if (auto* n = std::get_if<uint64_t>(&it->second)) return *n;
  return 0;
}

}  // namespace qarn::logs
