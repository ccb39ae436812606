#pragma once

#include <cstdint>
#include <string>

namespace velmorant::tools {

/// What `velmorant replay` was asked for, as typed.
struct ReplayArguments {
  std::string capture;
  uint16_t port = 0;
  uint32_t cycleUs = 1000;
  bool bypass = false;
  std::string record;
  std::string recordAxes = "all";
  uint64_t tailCycles = 1000;
};

}  // namespace velmorant::tools
