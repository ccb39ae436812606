#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/HostServices.h"

namespace velmorant::tools {

/// An address and port as a user writes them: "127.0.0.1:6001".
struct Endpoint {
  Ipv4Address address = 0;
  uint16_t port = 0;
};

/// A dotted IPv4 address; false for anything else.
bool ParseIpv4(const std::string& text, Ipv4Address& address);

/// "ADDR:PORT" with a port from 1 to 65535; false for anything else.
bool ParseEndpoint(const std::string& text, Endpoint& endpoint);

/// Axis indices from 0 to 49 as a list of numbers and ranges ("0,3,10-12", or "all"), in the
/// order given, without repeats; false for anything else.
bool ParseAxisList(const std::string& text, std::vector<int>& axes);

/// The dotted form of an address.
std::string FormatIpv4(Ipv4Address address);

}  // namespace velmorant::tools
