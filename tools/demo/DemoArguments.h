#pragma once

#include <cstdint>
#include <string>

namespace velmorant::tools {

/// What `velmorant demo` was asked for, as typed.
struct DemoArguments {
  /// Folder for the recording, the capture and the report.
  std::string output = "velmorant-demo";
  /// The module's port; 0 = 48898 where it is free, else a free loopback port.
  uint16_t port = 0;
  /// Seconds of streaming.
  double durationSeconds = 10;
  /// SCHED_FIFO priority of the module's task; 0 = none. A refusal is a warning.
  int rtPriority = 80;
};

}  // namespace velmorant::tools
