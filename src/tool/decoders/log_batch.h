// Reading what a log agent receives: one packet is one MsgBatch record of
// the log agent protocol (see agent_msg.proto), parsed by the protocol
// buffers library itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::decoders {

struct LogMessage {
  std::string message;                                     // the message bytes as sent
  std::vector<std::pair<std::string, std::string>> tags;  // sorted by key
};

// DecodeLogBatch fails with "invalid log batch" on bytes that are not one
// MsgBatch record (unknown fields are skipped, as any reader does).
Result<std::vector<LogMessage>> DecodeLogBatch(ByteView packet);

// LogMessageJson renders {"message":TEXT,"tags":{...}} (tags in key order).
// Bytes that are not UTF-8 become U+FFFD.
std::string LogMessageJson(const LogMessage& m);

}  // namespace qarn::decoders
