#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/Endpoint.h"

namespace velmorant::tools {

/// The address of `option`'s value (an IPv4 or IPv6 address or a host name): the first a name
/// resolves to, IPv4 first. False with "OPTION: why" in `error`.
bool ParseAddressOption(const char* option, const std::string& text, net::CIpAddress& address,
                        std::string& error);

/// The endpoint of `option`'s value ("HOST:PORT", "[IPv6]:PORT"): the first a name resolves to,
/// IPv4 first. False with "OPTION: why" in `error`.
bool ParseEndpointOption(const char* option, const std::string& text, net::Endpoint& endpoint,
                         std::string& error);

/// Axis indices from 0 to 49 as a list of numbers and ranges ("0,3,10-12", or "all"), in the
/// order given, without repeats; false for anything else.
bool ParseAxisList(const std::string& text, std::vector<int>& axes);

}  // namespace velmorant::tools
