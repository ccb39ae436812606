#include "net/IpAddress.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace velmorant::net {

namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

CIpAddress CIpAddress::FromIpv4(Ipv4Address address) {
  CIpAddress result;
  result.ipv4 = address;
  return result;
}

CIpAddress CIpAddress::FromIpv6(const uint8_t* bytes, uint32_t scopeId) {
  if (std::memcmp(bytes, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
    return FromIpv4(MakeIpv4Address(bytes[12], bytes[13], bytes[14], bytes[15]));
  }
  CIpAddress result;
  result.ipv6 = true;
  std::memcpy(result.bytes, bytes, sizeof result.bytes);
  result.scopeId = scopeId;
  return result;
}

CIpAddress CIpAddress::AnyIpv6() {
  const uint8_t any[16] = {};
  return FromIpv6(any);
}

bool CIpAddress::IsUnspecified() const {
  if (!ipv6) return ipv4 == 0;
  const uint8_t any[16] = {};
  return std::memcmp(bytes, any, sizeof bytes) == 0;
}

bool CIpAddress::operator==(const CIpAddress& other) const {
  if (ipv6 != other.ipv6) return false;
  if (!ipv6) return ipv4 == other.ipv4;
  return scopeId == other.scopeId && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

bool CIpAddress::Matches(const CIpAddress& sender) const {
  if (ipv6 != sender.ipv6) return false;
  if (!ipv6) return ipv4 == sender.ipv4;
  return (scopeId == 0 || scopeId == sender.scopeId) &&
         std::memcmp(bytes, sender.bytes, sizeof bytes) == 0;
}

std::string CIpAddress::Format() const {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 1] = {};
  if (!ipv6) {
    in_addr raw{};
    raw.s_addr = ToNetworkOrder(ipv4);
    inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, bytes, text, sizeof text);
  std::string result = text;
  if (scopeId != 0) {
    char name[IF_NAMESIZE] = {};
    result += '%';
    result += if_indextoname(scopeId, name) != nullptr ? name : std::to_string(scopeId);
  }
  return result;
}

uint32_t ToNetworkOrder(Ipv4Address address) {
  const uint8_t octets[4] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address >> 16),
                             static_cast<uint8_t>(address >> 24)};
  uint32_t sAddr = 0;
  std::memcpy(&sAddr, octets, sizeof sAddr);
  return sAddr;
}

Ipv4Address FromNetworkOrder(uint32_t sAddr) {
  uint8_t octets[4];
  std::memcpy(octets, &sAddr, sizeof octets);
  return MakeIpv4Address(octets[0], octets[1], octets[2], octets[3]);
}

}  // namespace velmorant::net
