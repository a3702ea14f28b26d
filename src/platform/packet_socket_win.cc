#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/os_error.h"
#include "platform/packet_socket.h"
#include "platform/packet_socket_internal.h"
#include "platform/socket_address.h"

namespace qarn::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Windows has Unix-domain sockets of the stream kind only; the datagram
// and sequenced-packet kinds the local agents use do not exist, so every
// dial of them fails at once and the senders find no agent.
Error UnixUnsupported(std::string_view op, PacketTransport t, std::string_view addr) {
  return OpError(op, t, addr, WSAESOCKTNOSUPPORT);
}

// Winsock is started once per process and never cleaned up: the process
// ends with ExitProcess, and a socket may be in use until then.
bool StartWinsock() {
  static const bool ok = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

void CloseSocket(SOCKET& s) {
  if (s != INVALID_SOCKET) ::closesocket(s);
  s = INVALID_SOCKET;
}

// NewUdpSocket makes a UDP socket that no child process inherits. A port
// unreachable answer to an earlier datagram must not fail the next send or
// receive (POSIX reports it at most once, on a connected socket; Winsock
// would report it on every later call), so that report is switched off.
SOCKET NewUdpSocket(int family) {
  SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  BOOL off = FALSE;
  DWORD ret = 0;
  constexpr DWORD kSioUdpConnReset = _WSAIOW(IOC_VENDOR, 12);
  ::WSAIoctl(s, kSioUdpConnReset, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  return s;
}

// WaitSocket waits up to `ms` until `s` is writable (or readable).
int WaitSocket(SOCKET s, bool write, long ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
}

}  // namespace

// ---- PacketConn ----

struct PacketConn::Impl {
  SOCKET s = INVALID_SOCKET;
  PacketTransport transport = PacketTransport::kUdp;
  std::string address;
  ~Impl() { CloseSocket(s); }
};

PacketConn::PacketConn() = default;
PacketConn::~PacketConn() = default;
PacketConn::PacketConn(PacketConn&&) noexcept = default;
PacketConn& PacketConn::operator=(PacketConn&&) noexcept = default;

bool PacketConn::is_open() const { return impl_ && impl_->s != INVALID_SOCKET; }
void PacketConn::Close() { impl_.reset(); }

Result<PacketConn> PacketConn::Dial(PacketTransport transport, std::string_view address) {
  if (transport != PacketTransport::kUdp) return Fail(UnixUnsupported("dial", transport, address));
  auto sa = UdpSockaddr(address);
  if (!sa) return Fail(Error("dial udp " + std::string(address) + ": " + sa.error().message));
  if (!StartWinsock()) return Fail(OpError("dial", transport, address, ERROR_NOT_SUPPORTED));
  auto impl = std::make_unique<Impl>();
  impl->transport = transport;
  impl->address = std::string(address);
  impl->s = NewUdpSocket(sa->ss.ss_family);
  if (impl->s == INVALID_SOCKET) return Fail(OpError("dial", transport, address, ::WSAGetLastError()));
  u_long nonblocking = 1;
  ::ioctlsocket(impl->s, FIONBIO, &nonblocking);
  if (::connect(impl->s, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) {
    return Fail(OpError("dial", transport, address, ::WSAGetLastError()));
  }
  PacketConn conn;
  conn.impl_ = std::move(impl);
  return conn;
}

Result<size_t> PacketConn::Write(ByteView data, std::chrono::milliseconds deadline) {
  if (!is_open()) return Fail("write on closed connection");
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    return Fail(OpError("write", impl_->transport, impl_->address, WSAEMSGSIZE));
  }
  auto until = Clock::now() + deadline;
  for (;;) {
    int n = ::send(impl_->s, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0);
    if (n >= 0) return static_cast<size_t>(n);
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAENOBUFS) return Fail(OpError("write", impl_->transport, impl_->address, err));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      return Fail(TimeoutError(impl_->transport, impl_->address));
    }
    // No buffer space is not reported through select: wait a little and retry.
    long wait = err == WSAENOBUFS ? 1 : static_cast<long>(left.count());
    WaitSocket(impl_->s, true, wait);
  }
}

// ---- PacketServer ----

struct PacketServer::Impl {
  SOCKET s = INVALID_SOCKET;
  PacketTransport transport = PacketTransport::kUdp;
  std::string local;
  ~Impl() { CloseSocket(s); }
};

PacketServer::PacketServer() = default;
PacketServer::~PacketServer() = default;
PacketServer::PacketServer(PacketServer&&) noexcept = default;
PacketServer& PacketServer::operator=(PacketServer&&) noexcept = default;

std::string PacketServer::LocalAddress() const { return impl_ ? impl_->local : std::string(); }

Result<PacketServer> PacketServer::Listen(PacketTransport transport, std::string_view address) {
  if (transport != PacketTransport::kUdp) return Fail(UnixUnsupported("listen", transport, address));
  auto sa = UdpSockaddr(address);
  if (!sa) return Fail(Error("listen udp " + std::string(address) + ": " + sa.error().message));
  if (!StartWinsock()) return Fail(OpError("listen", transport, address, ERROR_NOT_SUPPORTED));
  auto impl = std::make_unique<Impl>();
  impl->transport = transport;
  impl->s = NewUdpSocket(sa->ss.ss_family);
  if (impl->s == INVALID_SOCKET) return Fail(OpError("listen", transport, address, ::WSAGetLastError()));
  if (::bind(impl->s, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) {
    return Fail(OpError("listen", transport, address, ::WSAGetLastError()));
  }
  sockaddr_storage bound{};
  int len = sizeof(bound);
  ::getsockname(impl->s, reinterpret_cast<sockaddr*>(&bound), &len);
  impl->local = SockaddrText(bound);
  PacketServer server;
  server.impl_ = std::move(impl);
  return server;
}

Result<std::optional<Bytes>> PacketServer::Receive(std::chrono::milliseconds timeout) {
  if (!impl_) return Fail("receive on closed server");
  auto until = Clock::now() + timeout;
  Bytes buf(65536);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int rc = WaitSocket(impl_->s, false, static_cast<long>(left.count()));
    if (rc == SOCKET_ERROR) return Fail(OpError("receive", impl_->transport, impl_->local, ::WSAGetLastError()));
    if (rc == 0) {
      if (Clock::now() >= until) return std::optional<Bytes>();
      continue;
    }
    int n = ::recv(impl_->s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return std::optional<Bytes>(std::move(buf));
    }
    int err = ::WSAGetLastError();
    // A datagram larger than the buffer: keep its first 65 536 bytes as
    // POSIX does.
    if (err == WSAEMSGSIZE) return std::optional<Bytes>(std::move(buf));
    if (err != WSAECONNRESET && err != WSAEWOULDBLOCK) {
      return Fail(OpError("receive", impl_->transport, impl_->local, err));
    }
  }
}

}  // namespace qarn::platform
