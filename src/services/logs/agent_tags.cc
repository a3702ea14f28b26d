/*
 * Builds the tag sets that label send outcomes, each on first use, and returns the same object on
 * every later call. AgentSender::flush relies on that: it recognises the rate-limit outcome by
 * comparing addresses.
 */
#include "services/logs/agent_tags.h"

namespace qarn::logs {
namespace {

// Immortal: senders count from detached threads that may outlive main.
const metrics::TagMap& errorTags(const char* reason) {
  // Allocates a new map per call, so it is called only from static initialisers.
  return *new metrics::TagMap{{"status", "error"}, {"reason", reason}};
}

}  // namespace

const metrics::TagMap& SuccessTags() {
  static const auto& t = *new metrics::TagMap{{"status", "success"}};
  return t;
}
const metrics::TagMap& ConnRateLimitTags() {
  static const auto& t = errorTags("connRateLimit");
  return t;
}
const metrics::TagMap& ConnErrorTags() {
  static const auto& t = errorTags("connError");
  return t;
}
const metrics::TagMap& ConnWriteErrorTags() {
  static const auto& t = errorTags("connWriteError");
  return t;
}
const metrics::TagMap& AsyncWriteTags() {
  static const auto& t = errorTags("asyncWrite");
  return t;
}

}  // namespace qarn::logs
