#pragma once

#include <cstdint>
#include <string>

#include "host/HostServices.h"

namespace velmorant::net {

/// An IPv4 or an IPv6 address; an IPv6 one carries its scope (an interface index, 0 = none).
/// A v4-mapped IPv6 address (::ffff:a.b.c.d) is always held as the IPv4 address a.b.c.d, so
/// that one host has one form whichever socket it reached.
class CIpAddress {
 public:
  /// 0.0.0.0.
  CIpAddress() = default;
  /// The IPv4 address `address`. Real-time safe.
  static CIpAddress FromIpv4(Ipv4Address address);
  /// The IPv6 address of the 16 bytes in network order, with its scope. Real-time safe.
  static CIpAddress FromIpv6(const uint8_t* bytes, uint32_t scopeId = 0);
  /// ::, the IPv6 wildcard.
  static CIpAddress AnyIpv6();

  /// Whether this is an IPv6 address (never a v4-mapped one). Real-time safe.
  bool IsIpv6() const { return ipv6; }
  /// The IPv4 address; 0 for an IPv6 one. Real-time safe.
  Ipv4Address Ipv4() const { return ipv6 ? 0 : ipv4; }
  /// The 16 bytes of an IPv6 address in network order; null for IPv4. Real-time safe.
  const uint8_t* Ipv6Bytes() const { return ipv6 ? bytes : nullptr; }
  /// The IPv6 scope; 0 for none and for IPv4. Real-time safe.
  uint32_t ScopeId() const { return scopeId; }
  /// 0.0.0.0 or ::. Real-time safe.
  bool IsUnspecified() const;

  /// The same address and scope. Real-time safe.
  bool operator==(const CIpAddress& other) const;
  bool operator!=(const CIpAddress& other) const { return !(*this == other); }
  /// Whether a datagram from `sender` comes from this address; an address without scope stands
  /// for every scope. Real-time safe.
  bool Matches(const CIpAddress& sender) const;

  /// "127.0.0.1", "::1", "fe80::1%eth0". Not real-time safe.
  std::string Format() const;

 private:
  bool ipv6 = false;
  Ipv4Address ipv4 = 0;
  uint8_t bytes[16] = {};
  uint32_t scopeId = 0;
};

/// The s_addr value of an Ipv4Address (first octet in the lowest-addressed byte). Real-time safe.
uint32_t ToNetworkOrder(Ipv4Address address);
/// The Ipv4Address of an s_addr value. Real-time safe.
Ipv4Address FromNetworkOrder(uint32_t sAddr);

}  // namespace velmorant::net
