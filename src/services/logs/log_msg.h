// The records a logger carries: plain records rendered as text lines, and
// key-value records handed to key-value providers as maps.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/logs/log_context.h"
#include "services/logs/time_date.h"
#include "services/logs/value.h"

namespace qarn::logs {

struct LogMsg {
  std::string Msg;
  int Level = 0;
  std::string Location;  // source position of the logging call, written as is
  LogTime Time;
  std::shared_ptr<const LogContext> Ctx;  // may be absent
  std::vector<Value> Kvs;                 // alternating keys and values
};

using StringMap = std::map<std::string, std::string, std::less<>>;

struct KVLogMsg {
  std::string msg;
  int level = 0;
  // Fixed header fields: "level", "timestamp", "host", "psm", "cluster",
  // "logid", "stage", "pod_name", "location", "span_id".
  StringMap headers;
  StringMap kvs;
};

}  // namespace qarn::logs
