#pragma once

#include <CLI/CLI.hpp>

#include "tools/demo/DemoArguments.h"

namespace velmorant::tools {

/// Adds `demo` to `app`; `arguments` receives the options.
CLI::App* AddDemoCommand(CLI::App& app, DemoArguments& arguments);

/// Runs the command; stopped by SIGINT or SIGTERM, it still finishes the recording, the capture
/// and the report of what it streamed. Returns the exit code: 0 done, 1 an output or a module
/// that cannot be brought up, 2 bad input, 128 + the signal when one stopped it.
int Demo(const DemoArguments& arguments);

}  // namespace velmorant::tools
