/*
 * Implements the client and server ends of packet sockets on POSIX calls. Dial and Listen each
 * fill an Impl that owns the descriptors and hand it over only once setup has succeeded, so an
 * early return closes what was opened. Write and Receive turn their time limit into one
 * steady-clock end point and loop over socket calls and poll until data moves, an error ends the
 * call or time runs out. Sequenced-packet clients are accepted inside Receive, which also drops
 * them when they go.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/os_error.h"
#include "platform/packet_socket.h"
#include "platform/packet_socket_internal.h"
#include "platform/socket_address.h"

namespace qarn::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Resetting the descriptor to -1 makes a second call do nothing, so a number the system has since
// reused is not closed by mistake.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<sockaddr_un> UnixAddress(PacketTransport t, std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL, which the zeroed struct supplies: with the
  // 108-byte sun_path of Linux, 107 characters fit. An embedded NUL would cut the name short.
  if (path.empty() || path.size() >= sizeof(sa.sun_path) || path.find('\0') != std::string_view::npos) {
    return Fail(OpError("dial", t, path, ENAMETOOLONG));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

int SocketType(PacketTransport t) {
  return t == PacketTransport::kUnixSeqPacket ? SOCK_SEQPACKET : SOCK_DGRAM;
}

}  // namespace

// ---- PacketConn ----

struct PacketConn::Impl {
  int fd = -1;
  PacketTransport transport = PacketTransport::kUnixDatagram;
  std::string address;
  ~Impl() { CloseFd(fd); }
};

// These are defaulted here rather than in the header because unique_ptr needs the complete Impl to
// destroy it.
PacketConn::PacketConn() = default;
PacketConn::~PacketConn() = default;
PacketConn::PacketConn(PacketConn&&) noexcept = default;
PacketConn& PacketConn::operator=(PacketConn&&) noexcept = default;

bool PacketConn::is_open() const { return impl_ && impl_->fd >= 0; }
void PacketConn::Close() { impl_.reset(); }

Result<PacketConn> PacketConn::Dial(PacketTransport transport, std::string_view address) {
  auto impl = std::make_unique<Impl>();
  impl->transport = transport;
  impl->address = std::string(address);
  int rc;
  if (transport == PacketTransport::kUdp) {
    auto sa = UdpSockaddr(address);
    if (!sa) return Fail(Error("dial udp " + std::string(address) + ": " + sa.error().message));
    impl->fd = ::socket(sa->ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl->fd < 0) return Fail(OpError("dial", transport, address, errno));
    // Connecting a UDP socket sends nothing; it fixes the peer, so Write can use send without an
    // address.
    rc = ::connect(impl->fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len);
  } else {
    auto sa = UnixAddress(transport, address);
    if (!sa) return Fail(sa.error());
    impl->fd = ::socket(AF_UNIX, SocketType(transport) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl->fd < 0) return Fail(OpError("dial", transport, address, errno));
    rc = ::connect(impl->fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof(sockaddr_un));
  }
  // A Unix connect either completes at once or fails (EAGAIN: backlog full);
  // it never stays in progress, so nothing here waits.
  if (rc != 0) return Fail(OpError("dial", transport, address, errno));
  PacketConn conn;
  conn.impl_ = std::move(impl);
  return conn;
}

Result<size_t> PacketConn::Write(ByteView data, std::chrono::milliseconds deadline) {
  if (!is_open()) return Fail("write on closed connection");
  // Fixed once, so retries do not extend the deadline.
  auto until = Clock::now() + deadline;
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, which would by
    // default kill the process.
    ssize_t n = ::send(impl_->fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS) {
      return Fail(OpError("write", impl_->transport, impl_->address, err));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Casting to whole milliseconds drops fractions, so 0.9 ms left counts as expired. As send
    // comes first, a zero deadline still gets one attempt.
    if (left.count() <= 0) {
      return Fail(TimeoutError(impl_->transport, impl_->address));
    }
    // The poll result is not looked at, as the next send reports success or the error.
    pollfd p{impl_->fd, POLLOUT, 0};
    // ENOBUFS is not reported through poll: wait a little and retry.
    int wait = err == ENOBUFS ? std::min<int>(1, static_cast<int>(left.count())) : static_cast<int>(left.count());
    ::poll(&p, 1, wait);
  }
}

// ---- PacketServer ----

struct PacketServer::Impl {
  int fd = -1;
  PacketTransport transport = PacketTransport::kUnixDatagram;
  std::string local;
  bool unlink_path = false;
  std::vector<int> clients;  // accepted sequenced-packet connections
  ~Impl() {
    for (int& c : clients) CloseFd(c);
    CloseFd(fd);
    if (unlink_path) ::unlink(local.c_str());
  }
};

PacketServer::PacketServer() = default;
PacketServer::~PacketServer() = default;
PacketServer::PacketServer(PacketServer&&) noexcept = default;
PacketServer& PacketServer::operator=(PacketServer&&) noexcept = default;

std::string PacketServer::LocalAddress() const { return impl_ ? impl_->local : std::string(); }

Result<PacketServer> PacketServer::Listen(PacketTransport transport, std::string_view address) {
  auto impl = std::make_unique<Impl>();
  impl->transport = transport;
  if (transport == PacketTransport::kUdp) {
    auto sa = UdpSockaddr(address);
    if (!sa) return Fail(Error("listen udp " + std::string(address) + ": " + sa.error().message));
    impl->fd = ::socket(sa->ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (impl->fd < 0) return Fail(OpError("listen", transport, address, errno));
    if (::bind(impl->fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) {
      return Fail(OpError("listen", transport, address, errno));
    }
    // Port 0 lets the system choose, so the real port has to be read back for LocalAddress.
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&bound), &len);
    impl->local = SockaddrText(bound);
  } else {
    auto sa = UnixAddress(transport, address);
    if (!sa) return Fail(sa.error());
    std::string path(address);
    struct stat st{};
    // bind fails on an existing path, so an old socket is removed first. lstat does not follow
    // links, so a symbolic link to a socket is refused too.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return Fail(OpError("listen", transport, address, EEXIST));
      ::unlink(path.c_str());
    }
    impl->fd = ::socket(AF_UNIX, SocketType(transport) | SOCK_CLOEXEC, 0);
    if (impl->fd < 0) return Fail(OpError("listen", transport, address, errno));
    if (::bind(impl->fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof(sockaddr_un)) != 0) {
      return Fail(OpError("listen", transport, address, errno));
    }
    // Set only after bind has created the path, so an Impl destroyed before that unlinks nothing.
    impl->unlink_path = true;
    impl->local = path;
    if (transport == PacketTransport::kUnixSeqPacket && ::listen(impl->fd, 64) != 0) {
      return Fail(OpError("listen", transport, address, errno));
    }
    // Let a worker running as another user reach the agent.
    ::chmod(path.c_str(), 0666);
  }
  PacketServer server;
  server.impl_ = std::move(impl);
  return server;
}

Result<std::optional<Bytes>> PacketServer::Receive(std::chrono::milliseconds timeout) {
  if (!impl_) return Fail("receive on closed server");
  auto until = Clock::now() + timeout;
  // Shrunk only just before a return, so each pass receives into the full size.
  Bytes buf(65536);
  for (;;) {
    // Rebuilt on each pass because clients come and go; entry 0 is the listening or datagram
    // socket, and the clients follow from 1.
    std::vector<pollfd> fds;
    fds.push_back({impl_->fd, POLLIN, 0});
    for (int c : impl_->clients) fds.push_back({c, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // poll takes a negative timeout as no limit, so a passed end point must become 0, which still
    // collects data already waiting.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return Fail(OpError("receive", impl_->transport, impl_->local, errno));
    if (rc <= 0) {
      // The clock decides, not poll: a signal or a wait rounded down to whole milliseconds can end
      // early, and the loop then goes on.
      if (Clock::now() >= until) return std::optional<Bytes>();
      continue;
    }
    bool accepting = impl_->transport == PacketTransport::kUnixSeqPacket;
    if (fds[0].revents & POLLIN) {
      if (accepting) {
        // The new client is not in this pass's fds; its messages are first polled for on the next
        // pass.
        int c = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) impl_->clients.push_back(c);
      } else {
        ssize_t n = ::recv(impl_->fd, buf.data(), buf.size(), 0);
        // An empty datagram is a message here and returns empty Bytes, which differs from the
        // missing value of a timeout.
        if (n >= 0) {
          buf.resize(static_cast<size_t>(n));
          return std::optional<Bytes>(std::move(buf));
        }
      }
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int c = fds[i].fd;
      // accept4 was not asked for a non-blocking socket, so MSG_DONTWAIT keeps one client from
      // holding up the call.
      ssize_t n = ::recv(c, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {  // an empty message cannot be told from the peer's close
        buf.resize(static_cast<size_t>(n));
        return std::optional<Bytes>(std::move(buf));
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Peer gone: forget it.
      auto it = std::find(impl_->clients.begin(), impl_->clients.end(), c);
      if (it != impl_->clients.end()) {
        ::close(c);
        impl_->clients.erase(it);
      }
      break;  // the poll set is stale now
    }
  }
}

}  // namespace qarn::platform
