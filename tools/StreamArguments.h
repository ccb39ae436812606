#pragma once

#include <string>

namespace velmorant::tools {

/// What `velmorant stream` was asked for, as typed.
struct StreamArguments {
  std::string to;
};

}  // namespace velmorant::tools
