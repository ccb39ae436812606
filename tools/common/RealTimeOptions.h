#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace velmorant::tools {

/// Adds `--rt-priority` (SCHED_FIFO, 0 to 99, 0 = none) and `--cpu` (-1 = any) to `command`;
/// `thread` names the thread they place in the help ("the task thread").
void AddRealTimeOptions(CLI::App& command, int& rtPriority, int& cpu, const std::string& thread);

}  // namespace velmorant::tools
