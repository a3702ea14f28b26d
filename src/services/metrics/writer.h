// Writers to the metrics agent. One MetricsWriter exists per address in the
// process and keeps up to four open connections, so concurrent senders each
// write on a connection of their own.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "platform/packet_socket.h"

namespace qarn::metrics {

inline constexpr std::string_view kBlackhole = "blackhole";
inline constexpr size_t kMaxPooledConns = 4;
// How long one datagram may wait for room in a stalled agent's socket.
inline constexpr std::chrono::milliseconds kWriteDeadline{500};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(ByteView data) = 0;
};

// DiscardWriter reports success and drops the bytes (blackhole mode).
class DiscardWriter final : public Writer {
 public:
  Result<size_t> Write(ByteView data) override { return data.size(); }
};
Writer* TheDiscardWriter();

// TransportFor: a path ending in "seqpacket.sock" is a sequenced-packet
// socket, any other path (starting with "/") a datagram socket, anything
// else UDP "host:port".
platform::PacketTransport TransportFor(std::string_view addr);
inline bool IsUdsPath(std::string_view addr) { return !addr.empty() && addr.front() == '/'; }

class MetricsWriter final : public Writer {
 public:
  explicit MetricsWriter(std::string addr) : addr_(std::move(addr)) {}
  // Write sends `data` as one datagram on a pooled connection, opening one
  // when none is free. A connection that failed a write is closed.
  Result<size_t> Write(ByteView data) override;
  size_t pooled() const;
  const std::string& addr() const { return addr_; }

 private:
  const std::string addr_;
  mutable std::mutex mu_;
  std::vector<platform::PacketConn> conns_;
};

// GetOrCreateWriter returns the process-wide writer for `addr`; "blackhole"
// gives the discard writer. Writers live as long as the process.
Writer* GetOrCreateWriter(const std::string& addr);

}  // namespace qarn::metrics
