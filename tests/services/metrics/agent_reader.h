// What a metrics agent would make of the datagrams a test server received:
// every record decoded with msgpack-cxx (not with our own decoder), and a
// little server that keeps receiving in the background.
#pragma once

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "platform/packet_socket.h"

namespace qarn::metrics::testing {

// A record's six strings: emit, type, name, value, tags, timestamp.
using Record = std::vector<std::string>;

inline std::vector<std::string> Strings(const msgpack::object& o) {
  std::vector<std::string> out;
  if (o.type != msgpack::type::ARRAY) {
    ADD_FAILURE() << "not an array";
    return out;
  }
  for (uint32_t i = 0; i < o.via.array.size; i++) out.push_back(o.via.array.ptr[i].as<std::string>());
  return out;
}

// Records decodes one datagram: a single record or a batch of records.
inline std::vector<Record> Records(ByteView datagram) {
  size_t off = 0;
  msgpack::object_handle h = msgpack::unpack(reinterpret_cast<const char*>(datagram.data()), datagram.size(), off);
  EXPECT_EQ(off, datagram.size()) << "trailing bytes";
  const msgpack::object& o = h.get();
  std::vector<Record> out;
  if (o.type != msgpack::type::ARRAY) {
    ADD_FAILURE() << "datagram is not an array";
    return out;
  }
  if (o.via.array.size > 0 && o.via.array.ptr[0].type == msgpack::type::STR) {
    out.push_back(Strings(o));
  } else {
    for (uint32_t i = 0; i < o.via.array.size; i++) out.push_back(Strings(o.via.array.ptr[i]));
  }
  return out;
}

// AgentServer receives on a real socket in a thread of its own until it is
// destroyed, keeping every datagram.
class AgentServer {
 public:
  AgentServer(platform::PacketTransport t, std::string addr) {
    auto s = platform::PacketServer::Listen(t, addr);
    if (!s) {
#ifdef _WIN32
      // No Unix packet sockets here: the tests that serve one are skipped.
      if (t != platform::PacketTransport::kUdp) return;
#endif
      ADD_FAILURE() << s.error().message;
      return;
    }
    server_ = std::move(*s);
    address_ = server_.LocalAddress();
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto got = server_.Receive(std::chrono::milliseconds(20));
        if (got && got->has_value()) {
          std::lock_guard lock(mu_);
          datagrams_.push_back(std::move(**got));
        }
      }
    });
  }
  ~AgentServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  const std::string& address() const { return address_; }

  // WaitRecords waits (up to a generous limit, so a slow machine is not a
  // failure) until at least `n` records arrived and returns all of them.
  std::vector<Record> WaitRecords(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto recs = AllRecords();
      if (recs.size() >= n || std::chrono::steady_clock::now() > until) return recs;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<Record> AllRecords() {
    std::vector<Record> out;
    for (const Bytes& d : Datagrams()) {
      for (auto& r : Records(d)) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<Bytes> Datagrams() {
    std::lock_guard lock(mu_);
    return datagrams_;
  }

 private:
  platform::PacketServer server_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Bytes> datagrams_;
  std::thread thread_;
};

}  // namespace qarn::metrics::testing
