/*
 * Checks how typed text becomes network addresses and back, and how those pass through socket
 * structures and sender matching. Tables of texts go through ParseEndpoint and ParseAddress, and
 * results are compared as Format prints them, so an accepted row covers both directions. For the
 * socket forms, inet_pton, inet_ntop and plain bytes serve as a second opinion. Several tests rest
 * on one rule: an IPv4 address mapped into IPv6 counts as the IPv4 address itself.
 */
#include "net/Endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace velmorant::net {
namespace {

// Endpoints or addresses as printed, separated by spaces.
template <typename T>
std::string Printed(const std::vector<T>& items) {
  std::string text;
  for (const T& item : items) text += (text.empty() ? "" : " ") + item.Format();
  return text;
}

// What a user types, and what it parses to or the one line that refuses it.
struct ParseCase {
  const char* text;
  const char* printed;  // what it parses to, first first; null = refused
  const char* error;
};

// T and N are deduced from the parser and the table, so one body serves endpoints and bare
// addresses. A failed ASSERT leaves this function and skips the remaining rows; a failed EXPECT
// lets the loop go on.
template <typename T, size_t N>
void ExpectParsed(bool (*parse)(const std::string&, std::vector<T>&, std::string&),
                  const ParseCase (&cases)[N]) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<T> parsed;
    std::string error;
    const bool good = parse(c.text, parsed, error);
    if (c.printed != nullptr) {
      ASSERT_TRUE(good) << error;
      EXPECT_EQ(Printed(parsed), c.printed);
    } else {
      EXPECT_FALSE(good);
      EXPECT_EQ(error, c.error);
      EXPECT_TRUE(parsed.empty());
    }
  }
}

TEST(EndpointTest, ParsesAndPrintsHostAndPort) {
  // Accepted texts print in one canonical form: lower-case hex, zero groups folded to ::, no
  // leading zeros in the port, and scope 1 as lo, its usual index on Linux. Refused ones sit at
  // the edges: port 65536 is one past 16 bits, strtol would take +80 and inet_aton would take
  // 127.1, and ::1:6002 without brackets is also a whole IPv6 address.
  const ParseCase cases[] = {
      {"127.0.0.1:6002", "127.0.0.1:6002", nullptr},
      {"0.0.0.0:1", "0.0.0.0:1", nullptr},
      {"255.255.255.255:65535", "255.255.255.255:65535", nullptr},
      {"[::1]:6002", "[::1]:6002", nullptr},
      {"[::]:6002", "[::]:6002", nullptr},
      {"[2001:db8::a:1]:80", "[2001:db8::a:1]:80", nullptr},
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80", nullptr},
      // v4-mapped is one host with its IPv4 address, printed so.
      {"[::ffff:127.0.0.1]:6002", "127.0.0.1:6002", nullptr},
      {"[fe80::1%lo]:6002", "[fe80::1%lo]:6002", nullptr},
      {"[fe80::1%1]:6002", "[fe80::1%lo]:6002", nullptr},
      {"localhost:6002", "127.0.0.1:6002", nullptr},
      {"127.0.0.1:06002", "127.0.0.1:6002", nullptr},
      {"", nullptr, "expected HOST:PORT, got ''"},
      {"127.0.0.1", nullptr, "expected HOST:PORT, got '127.0.0.1'"},
      {"127.0.0.1:", nullptr, "'127.0.0.1:': the port must be 1 to 65535"},
      {"127.0.0.1:0", nullptr, "'127.0.0.1:0': the port must be 1 to 65535"},
      {"127.0.0.1:65536", nullptr, "'127.0.0.1:65536': the port must be 1 to 65535"},
      {"127.0.0.1:99999999", nullptr, "'127.0.0.1:99999999': the port must be 1 to 65535"},
      {"127.0.0.1:-1", nullptr, "'127.0.0.1:-1': the port must be 1 to 65535"},
      {"127.0.0.1:+80", nullptr, "'127.0.0.1:+80': the port must be 1 to 65535"},
      {"300.1.1.1:80", nullptr, "'300.1.1.1' is not an IPv4 address"},
      {"127.1:80", nullptr, "'127.1' is not an IPv4 address"},
      {"1.2.3.4.5:80", nullptr, "'1.2.3.4.5' is not an IPv4 address"},
      {"::1:6002", nullptr,
       "'::1:6002': an IPv6 address takes brackets before a port, as in [::1]:6002"},
      {"[::1]", nullptr, "expected HOST:PORT, got '[::1]'"},
      {"[::1]6002", nullptr, "expected HOST:PORT, got '[::1]6002'"},
      {"[::1:6002", nullptr, "'[::1:6002': no ']' after the IPv6 address"},
      {"[127.0.0.1]:80", nullptr, "[127.0.0.1]: brackets hold an IPv6 address"},
      {"[localhost]:80", nullptr, "[localhost]: brackets hold an IPv6 address"},
      {"[::1::2]:80", nullptr, "[::1::2]: brackets hold an IPv6 address"},
      {"[fe80::1%nosuchif0]:80", nullptr, "[fe80::1%nosuchif0]: brackets hold an IPv6 address"},
      {":80", nullptr, "'' is not an address or a host name"},
      {"bad_name:80", nullptr, "'bad_name' is not an address or a host name"},
      {"-host:80", nullptr, "'-host' is not an address or a host name"},
      {"a..b:80", nullptr, "'a..b' is not an address or a host name"},
      {"host name:80", nullptr, "'host name' is not an address or a host name"},
  };
  ExpectParsed(ParseEndpoint, cases);
}

// An address alone: a bind address or an allowed sender.
TEST(EndpointTest, ParsesAndPrintsAnAddressAlone) {
  // A DNS label holds at most 63 characters, so 64 is one too many. The table keeps only pointers
  // into these two strings, which must therefore outlive the call below.
  const std::string longLabel(64, 'a');
  const std::string longLabelError = "'" + longLabel + "' is not an address or a host name";
  // Brackets are optional here and dropped in print. Without them the number of colons picks the
  // message: localhost:80 has one and reads as carrying a port, while 1:2:3 reads as a bad IPv6
  // address.
  const ParseCase cases[] = {
      {"127.0.0.1", "127.0.0.1", nullptr},
      {"0.0.0.0", "0.0.0.0", nullptr},
      {"::1", "::1", nullptr},
      {"[::1]", "::1", nullptr},
      {"::", "::", nullptr},
      {"::ffff:10.1.2.3", "10.1.2.3", nullptr},
      {"fe80::1%lo", "fe80::1%lo", nullptr},
      {"localhost", "127.0.0.1", nullptr},
      {"", nullptr, "expected an address or a host name, got ''"},
      {"300.1.1.1", nullptr, "'300.1.1.1' is not an IPv4 address"},
      {"127.0.0.1:80", nullptr, "'127.0.0.1:80': expected an address alone, without a port"},
      {"localhost:80", nullptr, "'localhost:80': expected an address alone, without a port"},
      {"[::1]:80", nullptr, "'[::1]:80': expected an address alone, without a port"},
      {"1:2:3", nullptr, "'1:2:3' is not an IPv6 address"},
      {"[127.0.0.1]", nullptr, "[127.0.0.1]: brackets hold an IPv6 address"},
      {"::1]", nullptr, "'::1]' is not an IPv6 address"},
      {"a/b", nullptr, "'a/b' is not an address or a host name"},
      {longLabel.c_str(), nullptr, longLabelError.c_str()},
  };
  ExpectParsed(ParseAddress, cases);
}

// A name may stand for both families; the module's link is IPv4, so its IPv4 addresses lead.
TEST(EndpointTest, NamesListIpv4AddressesFirst) {
  std::vector<CIpAddress> addresses;
  std::string error;
  ASSERT_TRUE(ParseAddress("localhost", addresses, error)) << error;
  ASSERT_FALSE(addresses.empty());
  EXPECT_FALSE(addresses.front().IsIpv6()) << Printed(addresses);
  // Once an IPv6 address has been seen the flag stays set, so the order IPv4, IPv6, IPv4 fails at
  // the third entry, and a list of IPv4 addresses alone passes.
  bool seenIpv6 = false;
  for (const CIpAddress& address : addresses) {
    EXPECT_FALSE(seenIpv6 && !address.IsIpv6()) << "IPv4 after IPv6: " << Printed(addresses);
    seenIpv6 = seenIpv6 || address.IsIpv6();
  }
}

TEST(EndpointTest, SockaddrRoundTripsAndMapsIpv4OntoIpv6Sockets) {
  std::vector<Endpoint> endpoints;
  std::string error;
  const char* const texts[] = {"10.1.2.3:7", "[2001:db8::5]:8", "[fe80::2%lo]:9"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(ParseEndpoint(text, endpoints, error)) << error;
    const Endpoint endpoint = endpoints.front();
    sockaddr_storage raw;
    for (int family : {AF_INET, AF_INET6}) {
      const socklen_t length = ToSockaddr(endpoint, family, raw);
      if (family == AF_INET && endpoint.address.IsIpv6()) {
        EXPECT_EQ(length, 0u) << "an IPv4 socket takes no IPv6 address";
        continue;
      }
      ASSERT_NE(length, 0u);
      EXPECT_EQ(raw.ss_family, family);
      Endpoint back;
      ASSERT_TRUE(FromSockaddr(raw, back));
      EXPECT_EQ(back.address, endpoint.address);
      EXPECT_EQ(back.port, endpoint.port);
    }
  }
  // On an IPv6 socket an IPv4 peer is ::ffff:a.b.c.d.
  ASSERT_TRUE(ParseEndpoint("10.1.2.3:7", endpoints, error));
  sockaddr_storage raw;
  // The length follows the socket's family, not the address's: an IPv4 peer on an IPv6 socket
  // still takes a full sockaddr_in6.
  ASSERT_EQ(ToSockaddr(endpoints.front(), AF_INET6, raw), sizeof(sockaddr_in6));
  char text[INET6_ADDRSTRLEN];
  // inet_ntop reads the raw structure on its own, since a round trip alone would not notice the
  // same mistake made in both directions.
  inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(raw).sin6_addr, text, sizeof text);
  EXPECT_STREQ(text, "::ffff:10.1.2.3");
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6&>(raw).sin6_port), 7);
  // Only the family changes and the address bytes stay as they were, so the refusal has to come
  // from the family.
  raw.ss_family = AF_UNIX;
  Endpoint ignored;
  EXPECT_FALSE(FromSockaddr(raw, ignored));
}

TEST(EndpointTest, AllowEntriesMatchByAddressAndScope) {
  const uint8_t linkLocal[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  const CIpAddress ipv4 = CIpAddress::FromIpv4(MakeIpv4Address(127, 0, 0, 1));
  const struct {
    const char* name;
    CIpAddress entry;
    CIpAddress sender;
    bool matches;
  } cases[] = {
      {"same IPv4", ipv4, ipv4, true},
      {"v4-mapped sender of an IPv4 entry", ipv4, CIpAddress::FromIpv6(mapped), true},
      {"IPv4 entry, ::1 sender", ipv4, CIpAddress::FromIpv6(loopback), false},
      {"::1 entry, 127.0.0.1 sender", CIpAddress::FromIpv6(loopback), ipv4, false},
      {"same IPv6", CIpAddress::FromIpv6(loopback), CIpAddress::FromIpv6(loopback), true},
      {"entry without scope, any scope", CIpAddress::FromIpv6(linkLocal),
       CIpAddress::FromIpv6(linkLocal, 2), true},
      {"entry with scope, the same", CIpAddress::FromIpv6(linkLocal, 2),
       CIpAddress::FromIpv6(linkLocal, 2), true},
      {"entry with scope, another", CIpAddress::FromIpv6(linkLocal, 2),
       CIpAddress::FromIpv6(linkLocal, 3), false},
      {"0.0.0.0 is no wildcard", CIpAddress(), ipv4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.Matches(c.sender), c.matches);
  }
  EXPECT_EQ(CIpAddress::FromIpv6(mapped), ipv4) << "one host, one form";
  EXPECT_EQ(CIpAddress::FromIpv6(mapped).Ipv4(), MakeIpv4Address(127, 0, 0, 1));
  EXPECT_EQ(CIpAddress::FromIpv6(loopback).Ipv4(), 0u) << "an IPv6 sender has no IPv4 form";
  EXPECT_TRUE(CIpAddress::AnyIpv6().IsUnspecified());
  EXPECT_TRUE(CIpAddress().IsUnspecified());
  EXPECT_FALSE(CIpAddress::FromIpv6(loopback).IsUnspecified());
}

TEST(EndpointTest, Ipv4AddressesConvertByOctets) {
  const char* const texts[] = {"127.0.0.1",     "127.0.0.2",       "10.1.2.3",
                               "192.168.254.1", "255.255.255.255", "0.0.0.0"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    in_addr parsed{};
    ASSERT_EQ(::inet_pton(AF_INET, text, &parsed), 1);
    unsigned a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    const Ipv4Address address = MakeIpv4Address(static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                                static_cast<uint8_t>(c), static_cast<uint8_t>(d));
    EXPECT_EQ(ToNetworkOrder(address), parsed.s_addr);
    EXPECT_EQ(FromNetworkOrder(parsed.s_addr), address);
    EXPECT_EQ(CIpAddress::FromIpv4(address).Format(), text);
  }
  const uint32_t sAddr = ToNetworkOrder(MakeIpv4Address(127, 0, 0, 1));
  const uint8_t bytes[4] = {0x7F, 0x00, 0x00, 0x01};
  // Comparing memory rather than the number makes this hold on hosts of either byte order: network
  // order puts the first octet, 127, at the lowest address.
  EXPECT_EQ(std::memcmp(&sAddr, bytes, 4), 0);
  EXPECT_EQ(sAddr, htonl(0x7F000001u));
}

}  // namespace
}  // namespace velmorant::net
