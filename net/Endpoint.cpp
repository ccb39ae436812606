#include "net/Endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace velmorant::net {

namespace {

// Longest host name (RFC 1035) and label.
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNameCharacter(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Letters, digits and hyphens in dot-separated labels; a trailing dot is allowed.
bool IsHostName(const std::string& text) {
  if (text.empty() || text.size() > kMaxNameLength + 1) return false;
  size_t start = 0;
  while (start < text.size()) {
    const size_t dot = std::min(text.find('.', start), text.size());
    const size_t length = dot - start;
    if (length == 0 || length > kMaxLabelLength) return false;
    if (text[start] == '-' || text[dot - 1] == '-') return false;
    for (size_t i = start; i < dot; ++i) {
      if (!IsNameCharacter(text[i])) return false;
    }
    start = dot + 1;
  }
  return true;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Every address getaddrinfo gives for `host` in `family`, in its order, without repeats.
int Resolve(const std::string& host, int family, int flags, std::vector<CIpAddress>& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int result = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (result != 0) return result;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    sockaddr_storage raw{};
    std::memcpy(&raw, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof raw));
    Endpoint endpoint;
    if (!FromSockaddr(raw, endpoint)) continue;
    if (std::find(out.begin(), out.end(), endpoint.address) == out.end()) {
      out.push_back(endpoint.address);
    }
  }
  freeaddrinfo(list);
  return 0;
}

bool ParseIpv6(const std::string& host, std::vector<CIpAddress>& addresses, std::string& error) {
  // getaddrinfo rather than inet_pton: it reads the scope after '%' too.
  if (Resolve(host, AF_INET6, AI_NUMERICHOST, addresses) == 0) return true;
  error = Quoted(host) + " is not an IPv6 address";
  return false;
}

// `host` without brackets; `bracketed` when the user wrote them.
bool ParseHost(const std::string& host, bool bracketed, std::vector<CIpAddress>& addresses,
               std::string& error) {
  addresses.clear();
  if (bracketed || host.find(':') != std::string::npos) {
    if (ParseIpv6(host, addresses, error)) return true;
    if (bracketed) error = "[" + host + "]: brackets hold an IPv6 address";
    return false;
  }
  const bool numeric = !host.empty() && std::all_of(host.begin(), host.end(),
                                                    [](char c) { return IsDigit(c) || c == '.'; });
  if (numeric) {
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
      addresses.push_back(CIpAddress::FromIpv4(FromNetworkOrder(parsed.s_addr)));
      return true;
    }
    error = Quoted(host) + " is not an IPv4 address";
    return false;
  }
  if (!IsHostName(host)) {
    error = Quoted(host) + " is not an address or a host name";
    return false;
  }
  const int result = Resolve(host, AF_UNSPEC, 0, addresses);
  if (result != 0 || addresses.empty()) {
    error = "cannot resolve " + Quoted(host) + ": " +
            (result != 0 ? gai_strerror(result) : "no address");
    return false;
  }
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const CIpAddress& a) { return !a.IsIpv6(); });
  return true;
}

}  // namespace

std::string Endpoint::Format() const {
  const std::string host = address.Format();
  return (address.IsIpv6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

socklen_t ToSockaddr(const Endpoint& endpoint, int socketFamily, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (socketFamily == AF_INET) {
    if (endpoint.address.IsIpv6()) return 0;
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(endpoint.port);
    v4.sin_addr.s_addr = ToNetworkOrder(endpoint.address.Ipv4());
    return sizeof v4;
  }
  if (socketFamily != AF_INET6) return 0;
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(endpoint.port);
  if (endpoint.address.IsIpv6()) {
    std::memcpy(v6.sin6_addr.s6_addr, endpoint.address.Ipv6Bytes(), 16);
    v6.sin6_scope_id = endpoint.address.ScopeId();
  } else {
    v6.sin6_addr.s6_addr[10] = 0xFF;
    v6.sin6_addr.s6_addr[11] = 0xFF;
    const uint32_t sAddr = ToNetworkOrder(endpoint.address.Ipv4());
    std::memcpy(v6.sin6_addr.s6_addr + 12, &sAddr, 4);
  }
  return sizeof v6;
}

bool FromSockaddr(const sockaddr_storage& raw, Endpoint& out) {
  if (raw.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(raw);
    out.address = CIpAddress::FromIpv4(FromNetworkOrder(v4.sin_addr.s_addr));
    out.port = ntohs(v4.sin_port);
    return true;
  }
  if (raw.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(raw);
    out.address = CIpAddress::FromIpv6(v6.sin6_addr.s6_addr, v6.sin6_scope_id);
    out.port = ntohs(v6.sin6_port);
    return true;
  }
  return false;
}

bool ParseAddress(const std::string& text, std::vector<CIpAddress>& addresses, std::string& error) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return ParseHost(text.substr(1, text.size() - 2), true, addresses, error);
  }
  if (text.empty()) {
    error = "expected an address or a host name, got ''";
    return false;
  }
  // Every IPv6 address has two colons at least; one is a port, which does not belong here.
  const bool withPort = (text.front() == '[' && text.find("]:") != std::string::npos) ||
                        std::count(text.begin(), text.end(), ':') == 1;
  if (withPort) {
    error = Quoted(text) + ": expected an address alone, without a port";
    return false;
  }
  return ParseHost(text, false, addresses, error);
}

bool ParseEndpoint(const std::string& text, std::vector<Endpoint>& endpoints, std::string& error) {
  endpoints.clear();
  std::string host;
  std::string port;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) {
      error = Quoted(text) + ": no ']' after the IPv6 address";
      return false;
    }
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      error = "expected HOST:PORT, got " + Quoted(text);
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    bracketed = true;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = "expected HOST:PORT, got " + Quoted(text);
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      error = Quoted(text) + ": an IPv6 address takes brackets before a port, as in [::1]:6002";
      return false;
    }
  }
  const bool digits =
      !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), IsDigit);
  const long number = digits ? std::stol(port) : 0;
  if (number < 1 || number > 65535) {
    error = Quoted(text) + ": the port must be 1 to 65535";
    return false;
  }
  std::vector<CIpAddress> addresses;
  if (!ParseHost(host, bracketed, addresses, error)) return false;
  for (const CIpAddress& address : addresses) {
    endpoints.push_back({address, static_cast<uint16_t>(number)});
  }
  return true;
}

}  // namespace velmorant::net
