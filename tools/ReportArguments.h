#pragma once

#include <string>

namespace velmorant::tools {

/// What `velmorant report` was asked for, as typed.
struct ReportArguments {
  std::string output;
};

}  // namespace velmorant::tools
