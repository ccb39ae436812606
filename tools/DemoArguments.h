#pragma once

#include <string>

namespace velmorant::tools {

/// What `velmorant demo` was asked for, as typed.
struct DemoArguments {
  std::string output;
};

}  // namespace velmorant::tools
