// Helpers of the transport tests: a real sequenced-packet agent socket in a
// temporary directory, a clock moved by hand, and a capture of the SDK's
// notices.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "services/metrics_sdk/channel_pool.h"
#include "services/metrics_sdk_log/logger.h"
#include "platform/packet_socket.h"
#include "support/testutil.h"

namespace qarn::metrics_sdk::testing {

using namespace std::chrono_literals;

// A local agent: a sequenced-packet socket that can go away and come back
// on the same path.
class AgentSocket {
 public:
  explicit AgentSocket(std::string_view name = "metric_seqpacket.sock") : path_(dir_.File(name)) { Start(); }

  const std::string& path() const { return path_; }
  void Start() {
    auto s = platform::PacketServer::Listen(platform::PacketTransport::kUnixSeqPacket, path_);
#ifdef _WIN32
    if (!s) return;  // no Unix packet sockets here: the tests that serve one are skipped
#endif
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
  }
  // Closes the socket, every accepted connection and the socket file.
  void Stop() { server_ = platform::PacketServer(); }

  // The next packet, or none when `timeout` passes first.
  std::optional<Bytes> TryReceive(std::chrono::milliseconds timeout) {
    auto r = server_.Receive(timeout);
    if (!r) {
      ADD_FAILURE() << r.error().message;
      return std::nullopt;
    }
    return std::move(*r);
  }

  // The next `n` packets, failing the test if they do not come.
  std::vector<Bytes> Receive(size_t n) {
    std::vector<Bytes> got;
    while (got.size() < n) {
      auto r = server_.Receive(10s);
      if (!r) {
        ADD_FAILURE() << r.error().message;
        break;
      }
      if (!r->has_value()) {
        ADD_FAILURE() << "only " << got.size() << " of " << n << " packets arrived";
        break;
      }
      got.push_back(std::move(**r));
    }
    return got;
  }

 private:
  qarn::testing::TempDir dir_;
  std::string path_;
  platform::PacketServer server_;
};

// A steady clock that only moves when told.
class ManualClock {
 public:
  NowFunc now() const {
    return [s = state_] { return s->base + std::chrono::nanoseconds(s->offset_ns.load()); };
  }
  void Advance(std::chrono::nanoseconds d) { state_->offset_ns.fetch_add(d.count()); }

 private:
  struct State {
    Clock::time_point base = Clock::now();
    std::atomic<int64_t> offset_ns{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Collects the SDK's notices at debug level while it lives.
class NoticeCapture {
 public:
  NoticeCapture() {
    metrics_sdk_log::SetStructured(false);
    metrics_sdk_log::SetLevel(metrics_sdk_log::kDebug);
    auto sink = [s = state_](std::string_view text) {
      std::lock_guard lock(s->mu);
      s->text.append(text);
    };
    metrics_sdk_log::SetPlainSinks(sink, sink);
  }
  ~NoticeCapture() {
    metrics_sdk_log::SetLevel(metrics_sdk_log::kInfo);
    metrics_sdk_log::SetPlainSinks(nullptr, nullptr);
  }
  std::string text() const {
    std::lock_guard lock(state_->mu);
    return state_->text;
  }
  size_t Count(std::string_view line) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) n++;
    return n;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::string text;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline Bytes Packet(size_t size, uint8_t fill) { return Bytes(size, fill); }

}  // namespace qarn::metrics_sdk::testing
