#include "tools/CommandLine.h"

#include <algorithm>
#include <cstdlib>

#include "host/SharedTypes.h"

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

// The first of what `parse` makes of `text`; its error prefixed with the option's name.
template <typename T>
bool TakeFirst(const char* option, const std::string& text,
               bool (*parse)(const std::string&, std::vector<T>&, std::string&), T& first,
               std::string& error) {
  std::vector<T> all;
  if (!parse(text, all, error)) {
    error = std::string(option) + ": " + error;
    return false;
  }
  first = all.front();
  return true;
}

}  // namespace

bool ParseAddressOption(const char* option, const std::string& text, net::CIpAddress& address,
                        std::string& error) {
  return TakeFirst(option, text, net::ParseAddress, address, error);
}

bool ParseEndpointOption(const char* option, const std::string& text, net::Endpoint& endpoint,
                         std::string& error) {
  return TakeFirst(option, text, net::ParseEndpoint, endpoint, error);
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

}  // namespace velmorant::tools
