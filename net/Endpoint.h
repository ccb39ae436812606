#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/IpAddress.h"

namespace velmorant::net {

/// An address and a UDP port.
struct Endpoint {
  CIpAddress address;
  uint16_t port = 0;

  /// "127.0.0.1:6002", "[::1]:6002", "[fe80::1%eth0]:6002". Not real-time safe.
  std::string Format() const;
};

/// The sockaddr of `endpoint` for a socket of `socketFamily` (AF_INET or AF_INET6): an IPv4
/// endpoint goes to an IPv6 socket v4-mapped. Its length, or 0 when that socket cannot take it
/// (an IPv6 endpoint for an IPv4 socket). Real-time safe.
socklen_t ToSockaddr(const Endpoint& endpoint, int socketFamily, sockaddr_storage& out);
/// The endpoint of a sockaddr the kernel filled in; false for a family but AF_INET and AF_INET6.
/// Real-time safe.
bool FromSockaddr(const sockaddr_storage& raw, Endpoint& out);

/// The addresses of what a user wrote for a host without a port: an IPv4 address, an IPv6
/// address with or without brackets (a scope as %NAME or %INDEX), or a host name. Literals never
/// go to the resolver; a name is resolved with getaddrinfo, IPv4 addresses first (the module's
/// own link is IPv4). False with one line in `error` that names the text. Not real-time safe.
bool ParseAddress(const std::string& text, std::vector<CIpAddress>& addresses, std::string& error);

/// The endpoints of "HOST:PORT": HOST as for ParseAddress, an IPv6 address in brackets, the port
/// 1 to 65535. Not real-time safe.
bool ParseEndpoint(const std::string& text, std::vector<Endpoint>& endpoints, std::string& error);

}  // namespace velmorant::net
