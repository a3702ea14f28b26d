// Reading what the metrics agent receives: a datagram holds either one
// record (an array of six strings) or a batch (an array of such records).
// Independent of the encoder, and lenient about header widths (any
// MessagePack array or string header), strict about everything else.
#pragma once

#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::metrics {

struct AgentSample {
  std::string op;         // "emit"
  std::string type;       // "counter", "timer", ...
  std::string name;       // prefix.name
  std::string value;      // decimal text
  std::string tags;       // "a=1|b=2"
  std::string timestamp;  // decimal Unix seconds, or empty
};

// DecodeAgentPacket fails with "invalid metrics packet: ..." on anything
// else, including trailing bytes.
Result<std::vector<AgentSample>> DecodeAgentPacket(ByteView packet);

// SampleJson renders a sample as one JSON object: type, name, value (a
// number when the text is one), timestamp (a number or null) and tags (an
// object in their order).
std::string SampleJson(const AgentSample& s);

}  // namespace qarn::metrics
