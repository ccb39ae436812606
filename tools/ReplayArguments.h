#pragma once

#include <string>

namespace velmorant::tools {

/// What `velmorant replay` was asked for, as typed.
struct ReplayArguments {
  std::string capture;
};

}  // namespace velmorant::tools
