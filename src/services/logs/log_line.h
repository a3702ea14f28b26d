// The text form of a plain log record:
//   level time v1(7) location host psm logid cluster stage spanid k=v ... message\n
#pragma once

#include <string>
#include <string_view>

#include "services/logs/deployment.h"
#include "services/logs/kv_encoder.h"
#include "services/logs/log_msg.h"

namespace qarn::logs {

// LineFormat is what a logger contributes to its lines.
struct LineFormat {
  LineTexts texts;
  std::string psm = "-";  // the PSM as written in the prefix ("-" when empty)
  bool include_zone = false;
};

// prefixV1 writes the ten prefix items, each followed by one blank. Throws
// std::out_of_range for a level outside 0 to 6.
void prefixV1(const LineFormat& f, const LogContext* ctx, int level, const LogTime& t, std::string_view location,
              QXLogKVEncoder& w);

// encode2Text renders one record as one line; the result never shares storage
// with the pooled encoder. Throws std::out_of_range for a level outside 0 to 6.
std::string encode2Text(const LineFormat& f, const LogMsg& record);

}  // namespace qarn::logs
