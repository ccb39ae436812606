#include "net/UdpSocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmorant::net {

CUdpSocket::~CUdpSocket() { Close(); }

CUdpSocket::CUdpSocket(CUdpSocket&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      family(std::exchange(other.family, 0)),
      dualStack(std::exchange(other.dualStack, false)) {}

CUdpSocket& CUdpSocket::operator=(CUdpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd = std::exchange(other.fd, -1);
    family = std::exchange(other.family, 0);
    dualStack = std::exchange(other.dualStack, false);
  }
  return *this;
}

int CUdpSocket::Open(int socketFamily, const Options& options) {
  Close();
  const int type = SOCK_DGRAM | SOCK_CLOEXEC | (options.nonBlocking ? SOCK_NONBLOCK : 0);
  fd = ::socket(socketFamily, type, 0);
  if (fd < 0) return errno;
  family = socketFamily;
  if (options.receiveBufferBytes > 0) {
    // The kernel caps the size at net.core.rmem_max; a smaller buffer only loses bursts.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes,
                 sizeof options.receiveBufferBytes);
  }
  const int on = 1;
  if (options.countDrops && ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) {
    // Refused rather than left out: a count that silently stays 0 would read as a clean link.
    const int failure = errno;
    Close();
    return failure;
  }
  return 0;
}

int CUdpSocket::OpenFor(const CIpAddress& peer, const Options& options) {
  return Open(peer.IsIpv6() ? AF_INET6 : AF_INET, options);
}

int CUdpSocket::Bind(const Endpoint& local, const Options& options) {
  if (const int failure = OpenFor(local.address, options); failure != 0) return failure;
  if (family == AF_INET6) {
    // Set either way: the system's default (net.ipv6.bindv6only) must not decide.
    dualStack = local.address.IsUnspecified();
    const int v6Only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
  }
  sockaddr_storage raw{};
  const socklen_t length = ToSockaddr(local, family, raw);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&raw), length) != 0) {
    const int failure = errno;
    Close();
    return failure;
  }
  return 0;
}

void CUdpSocket::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  family = 0;
  dualStack = false;
}

Endpoint CUdpSocket::LocalEndpoint() const {
  sockaddr_storage raw{};
  socklen_t length = sizeof raw;
  Endpoint local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&raw), &length) == 0) {
    FromSockaddr(raw, local);
  }
  return local;
}

bool CUdpSocket::Reaches(const CIpAddress& peer) const {
  if (family == AF_INET) return !peer.IsIpv6();
  if (family == AF_INET6) return peer.IsIpv6() || dualStack;
  return false;
}

int CUdpSocket::SendTo(const Endpoint& to, const void* data, size_t length) {
  sockaddr_storage raw;
  const socklen_t size = ToSockaddr(to, family, raw);
  if (size == 0) return EAFNOSUPPORT;
  const ssize_t taken =
      ::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&raw), size);
  if (taken < 0) return errno;
  return static_cast<size_t>(taken) == length ? 0 : EMSGSIZE;
}

ssize_t CUdpSocket::ReceiveFrom(void* buffer, size_t size, Endpoint* from, bool* truncated) {
  sockaddr_storage raw{};
  socklen_t length = sizeof raw;
  // MSG_TRUNC: the datagram's real length comes back, so that a cut one shows.
  const ssize_t n = ::recvfrom(fd, buffer, size, MSG_TRUNC,
                               from != nullptr ? reinterpret_cast<sockaddr*>(&raw) : nullptr,
                               from != nullptr ? &length : nullptr);
  if (n < 0) return n;
  if (from != nullptr) FromSockaddr(raw, *from);
  if (truncated != nullptr) *truncated = static_cast<size_t>(n) > size;
  return static_cast<size_t>(n) > size ? static_cast<ssize_t>(size) : n;
}

bool CUdpSocket::WaitReadable(int timeoutMs) const {
  pollfd watched = {fd, POLLIN, 0};
  return ::poll(&watched, 1, timeoutMs) > 0 && (watched.revents & POLLIN) != 0;
}

uint16_t FindFreePort(const CIpAddress& address) {
  CUdpSocket probe;
  if (probe.Bind({address, 0}, {}) != 0) return 0;
  return probe.LocalEndpoint().port;
}

}  // namespace velmorant::net
