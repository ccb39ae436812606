#include "tools/common/RealTimeOptions.h"

namespace velmorant::tools {

void AddRealTimeOptions(CLI::App& command, int& rtPriority, int& cpu, const std::string& thread) {
  command
      .add_option("--rt-priority", rtPriority, "SCHED_FIFO priority of " + thread + "; 0 = none")
      ->check(CLI::Range(0, 99))
      ->capture_default_str();
  command.add_option("--cpu", cpu, "CPU " + thread + " is pinned to; -1 = any")
      ->capture_default_str();
}

}  // namespace velmorant::tools
