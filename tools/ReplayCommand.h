#pragma once

#include <CLI/CLI.hpp>

#include "tools/ReplayArguments.h"

namespace velmorant::tools {

/// Adds `replay` to `app`; `arguments` receives the options.
CLI::App* AddReplayCommand(CLI::App& app, ReplayArguments& arguments);

/// Plays a capture through a module in simulated time. Returns the exit code: 0 done, 2 bad
/// input.
int Replay(const ReplayArguments& arguments);

}  // namespace velmorant::tools
