/*
 * Turns one packet of log agent bytes into plain LogMessage values, and renders such a value as
 * JSON. Message order is kept, while the tags within each message are sorted.
 */
#include "tool/decoders/log_batch.h"

#include <algorithm>

#include "agent_msg.pb.h"
#include "worker/json/writer.h"

namespace qarn::decoders {

Result<std::vector<LogMessage>> DecodeLogBatch(ByteView packet) {
  model::MsgBatch batch;
  // ParseFromArray takes an int length, so the size is checked first and the cast cannot change
  // it.
  if (packet.size() > size_t(INT32_MAX) || !batch.ParseFromArray(packet.data(), int(packet.size()))) {
    return Fail("invalid log batch");
  }
  std::vector<LogMessage> out;
  out.reserve(size_t(batch.msgs_size()));
  for (const model::Msg& m : batch.msgs()) {
    LogMessage lm;
    lm.message = m.msg();
    lm.tags.assign(m.tags().begin(), m.tags().end());
    // Pairs compare by key, then by value, so the output does not depend on the order in which the
    // parser yields the tags.
    std::sort(lm.tags.begin(), lm.tags.end());
    out.push_back(std::move(lm));
  }
  return out;
}

std::string LogMessageJson(const LogMessage& m) {
  json::Writer w;
  w.BeginObject().Key("message").String(m.message).Key("tags").BeginObject();
  for (const auto& [k, v] : m.tags) w.Key(k).String(v);
  w.EndObject().EndObject();
  return w.Take();
}

}  // namespace qarn::decoders
