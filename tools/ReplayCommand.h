#pragma once

#include <CLI/CLI.hpp>

#include "tools/ReplayArguments.h"

namespace velmorant::tools {

/// Adds `replay` to `app`; `arguments` receives the options.
CLI::App* AddReplayCommand(CLI::App& app, ReplayArguments& arguments);

/// Plays the UDP datagrams a capture holds for one port through a module in simulated time, each
/// in the cycle its capture time falls in, then runs the tail cycles. Returns the exit code: 0
/// done, 2 bad input (no readable capture, nothing for the port, options out of range, or a
/// module or recording that cannot be brought up).
int Replay(const ReplayArguments& arguments);

}  // namespace velmorant::tools
