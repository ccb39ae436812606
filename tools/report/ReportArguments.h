#pragma once

#include <cstdint>
#include <string>

namespace velmorant::tools {

/// What `velmorant report` was asked for, as typed.
struct ReportArguments {
  std::string recording;
  std::string output = "report.html";
  std::string capture;
  uint16_t port = 0;
  std::string title;
};

}  // namespace velmorant::tools
