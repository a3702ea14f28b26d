/*
 * Picks the writer and the transport for an address and sends datagrams there. GetOrCreateWriter
 * hands out one writer per address; its Write takes a pooled connection or dials one, sends, and
 * pools the connection again if the send succeeded. A writer's mutex guards its pool only, not the
 * dialing or sending.
 */
#include "services/metrics/writer.h"

#include <map>

#include "services/metrics/settings.h"

namespace qarn::metrics {

Writer* TheDiscardWriter() {
  static DiscardWriter* w = new DiscardWriter();
  return w;
}

platform::PacketTransport TransportFor(std::string_view addr) {
  if (!IsUdsPath(addr)) return platform::PacketTransport::kUdp;
  constexpr std::string_view kSeq = "seqpacket.sock";
  if (addr.size() >= kSeq.size() && addr.substr(addr.size() - kSeq.size()) == kSeq) {
    return platform::PacketTransport::kUnixSeqPacket;
  }
  return platform::PacketTransport::kUnixDatagram;
}

Result<size_t> MetricsWriter::Write(ByteView data) {
  if (addr_ == kBlackhole) return data.size();
  platform::PacketConn conn;
  {
    std::lock_guard lock(mu_);
    // Moving the connection out gives this call sole use of it, so the write below needs no lock.
    if (!conns_.empty()) {
      conn = std::move(conns_.back());
      conns_.pop_back();
    }
  }
  if (!conn.is_open()) {
    auto dialed = platform::PacketConn::Dial(TransportFor(addr_), addr_);
    if (!dialed) {
      if (DebugEnabled()) PrintDiagnostic("[DEBUG] basekit/metrics: conn err: " + dialed.error().message);
      return Fail(dialed.error());
    }
    conn = std::move(*dialed);
  }
  auto n = conn.Write(data, kWriteDeadline);
  if (!n) {
    if (DebugEnabled()) PrintDiagnostic("[DEBUG] basekit/metrics: write err: " + n.error().message);
    // A failed connection does not return to the pool, and the data is not sent again: the caller
    // gets the error.
    conn.Close();
    return n;
  }
  std::lock_guard lock(mu_);
  if (conns_.size() < kMaxPooledConns) conns_.push_back(std::move(conn));
  // else: `conn` closes as it goes out of scope
  return n;
}

size_t MetricsWriter::pooled() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

Writer* GetOrCreateWriter(const std::string& addr) {
  if (addr == kBlackhole) return TheDiscardWriter();
  static std::mutex* mu = new std::mutex();
  static auto* table = new std::map<std::string, MetricsWriter*, std::less<>>();
  // Held across lookup and insertion, so two first callers for one address get the same writer.
  std::lock_guard lock(*mu);
  auto it = table->find(addr);
  if (it != table->end()) return it->second;
  auto* w = new MetricsWriter(addr);
  table->emplace(addr, w);
  return w;
}

}  // namespace qarn::metrics
