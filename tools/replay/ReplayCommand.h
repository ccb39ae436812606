#pragma once

#include <CLI/CLI.hpp>

#include "tools/replay/ReplayArguments.h"

namespace velmorant::tools {

/// Adds `replay` to `app`; `arguments` receives the options.
CLI::App* AddReplayCommand(CLI::App& app, ReplayArguments& arguments);

/// Plays the UDP datagrams a capture holds for one port (without --port, its one destination
/// port) through a module in simulated time, each in the cycle its capture time falls in, then
/// runs the tail cycles. Returns the exit code: 0 done, 1 a module or recording that cannot be
/// brought up, 2 bad input (no readable capture, nothing for the port, several ports and no
/// --port, options out of range, a recording over the capture), 128 + the signal when one
/// stopped it.
int Replay(const ReplayArguments& arguments);

}  // namespace velmorant::tools
