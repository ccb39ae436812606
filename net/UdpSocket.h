#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "net/Endpoint.h"

namespace velmorant::net {

/// One UDP socket, IPv4 or IPv6, closed with the object. The calls answer errno values rather
/// than texts, so that each caller says in its own words what failed.
class CUdpSocket {
 public:
  /// How a socket is opened.
  struct Options {
    /// Calls never wait: receives answer EAGAIN instead.
    bool nonBlocking = false;
    /// SO_RCVBUF asked for [bytes]; 0 = the system's default. The kernel caps it silently.
    int receiveBufferBytes = 0;
    /// SO_RXQ_OVFL: every datagram received carries the kernel's running count of the datagrams
    /// it dropped on this socket (CDatagramBatch::DropCount).
    bool countDrops = false;
  };

  CUdpSocket() = default;
  /// Closes the socket.
  ~CUdpSocket();
  CUdpSocket(CUdpSocket&& other) noexcept;
  CUdpSocket& operator=(CUdpSocket&& other) noexcept;
  CUdpSocket(const CUdpSocket&) = delete;
  CUdpSocket& operator=(const CUdpSocket&) = delete;

  /// Opens an unbound socket for the family of `peer`, to send to it. 0 or errno (also when an
  /// option is refused). Not real-time safe.
  int OpenFor(const CIpAddress& peer, const Options& options);
  /// Opens a socket for the family of `local.address` and binds it; port 0 lets the kernel pick
  /// one. A socket bound to :: takes IPv4 peers too (dual stack); one bound to another IPv6
  /// address only IPv6 peers. No SO_REUSEADDR: a port another socket holds fails with
  /// EADDRINUSE. 0 or errno. Not real-time safe.
  int Bind(const Endpoint& local, const Options& options);
  /// Closes the socket; idempotent. Not real-time safe.
  void Close();

  /// Whether a socket is open.
  bool IsOpen() const { return fd >= 0; }
  /// AF_INET or AF_INET6; 0 while closed.
  int Family() const { return family; }
  /// The descriptor, for batched receives (recvmmsg); -1 while closed.
  int Descriptor() const { return fd; }
  /// The address and port it is bound to. Not real-time safe.
  Endpoint LocalEndpoint() const;
  /// Whether datagrams to `peer` can leave this socket: an IPv6 endpoint needs an IPv6 socket,
  /// an IPv4 one an IPv4 socket or a dual-stack one. Real-time safe.
  bool Reaches(const CIpAddress& peer) const;

  /// Sends the whole datagram to `to`: 0, or errno (EMSGSIZE when only a part was taken,
  /// EAFNOSUPPORT when this socket cannot reach `to`). Waits for room only on a blocking socket.
  /// Real-time safe for a non-blocking socket.
  int SendTo(const Endpoint& to, const void* data, size_t length);
  /// One datagram into `buffer`, with its sender when `from` is not null: its length, or -1 with
  /// errno (EAGAIN when none is waiting and the socket does not block). A datagram larger than
  /// `size` is cut to it; `truncated` (if not null) tells. Real-time safe for a non-blocking
  /// socket.
  ssize_t ReceiveFrom(void* buffer, size_t size, Endpoint* from, bool* truncated = nullptr);
  /// Waits up to `timeoutMs` for a datagram to arrive; true when one is waiting. Not real-time
  /// safe.
  bool WaitReadable(int timeoutMs) const;

 private:
  int Open(int socketFamily, const Options& options);

  int fd = -1;
  int family = 0;
  bool dualStack = false;
};

/// A port free on `address` a moment ago, for a peer to bind soon after; 0 if none was found.
/// Not real-time safe.
uint16_t FindFreePort(const CIpAddress& address);

}  // namespace velmorant::net
