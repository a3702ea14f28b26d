// The records sent to the local log agent, in their protocol-buffers layout
// (package "model", file "msg.proto"):
//
//   message Msg      { bytes msg = 1; map<string, string> tags = 2; }
//   message MsgBatch { repeated Msg msgs = 1; }
//
// Encoded by hand because every log packet passes through here.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "services/logs/log_msg.h"

namespace qarn::logs {

class Msg {
 public:
  std::string msg;  // the message bytes; omitted from the encoding when empty
  StringMap tags;

  // Size is the length of the encoding.
  size_t Size() const;
  Result<Bytes> Marshal() const;
  // MarshalTo writes the encoding to the front of `buf` and returns its
  // length; fails when `buf` is shorter than Size().
  Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  // AppendTo appends the encoding to `out`.
  void AppendTo(Bytes& out) const;
  // Unmarshal replaces the record by the one `data` encodes.
  Status Unmarshal(ByteView data);
  void Reset();

  const std::string& GetMsg() const { return msg; }
  const StringMap& GetTags() const { return tags; }

  bool operator==(const Msg&) const = default;

  // Writes the encoding at `p` (room for Size() bytes) and returns its end.
  uint8_t* EncodeRaw(uint8_t* p) const;
};

class MsgBatch {
 public:
  std::vector<Msg> msgs;

  size_t Size() const;
  Result<Bytes> Marshal() const;
  Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  void AppendTo(Bytes& out) const;
  Status Unmarshal(ByteView data);
  void Reset() { msgs.clear(); }

  const std::vector<Msg>& GetMsgs() const { return msgs; }

  bool operator==(const MsgBatch&) const = default;
};

}  // namespace qarn::logs
