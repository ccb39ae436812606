#include "tools/CommandLine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "host/SharedTypes.h"
#include "runtime/UdpProt.h"

namespace velmorant::tools {

namespace {

bool ParseNumber(const std::string& text, long minimum, long maximum, long& value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= minimum && value <= maximum;
}

}  // namespace

bool ParseIpv4(const std::string& text, Ipv4Address& address) {
  in_addr parsed = {};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  address = runtime::FromNetworkOrder(parsed.s_addr);
  return true;
}

bool ParseEndpoint(const std::string& text, Endpoint& endpoint) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  long port = 0;
  if (!ParseNumber(text.substr(colon + 1), 1, 65535, port)) return false;
  if (!ParseIpv4(text.substr(0, colon), endpoint.address)) return false;
  endpoint.port = static_cast<uint16_t>(port);
  return true;
}

bool ParseAxisList(const std::string& text, std::vector<int>& axes) {
  axes.clear();
  if (text == "all") {
    for (int i = 0; i < kAxisCount; ++i) axes.push_back(i);
    return true;
  }
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    const size_t dash = item.find('-');
    long first = 0;
    long last = 0;
    if (dash == std::string::npos) {
      if (!ParseNumber(item, 0, kAxisCount - 1, first)) return false;
      last = first;
    } else if (!ParseNumber(item.substr(0, dash), 0, kAxisCount - 1, first) ||
               !ParseNumber(item.substr(dash + 1), 0, kAxisCount - 1, last) || last < first) {
      return false;
    }
    for (long axis = first; axis <= last; ++axis) {
      if (std::find(axes.begin(), axes.end(), axis) == axes.end()) {
        axes.push_back(static_cast<int>(axis));
      }
    }
    start = comma + 1;
  }
  return !axes.empty();
}

std::string FormatIpv4(Ipv4Address address) {
  in_addr raw = {};
  raw.s_addr = runtime::ToNetworkOrder(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &raw, text, sizeof(text));
  return text;
}

}  // namespace velmorant::tools
