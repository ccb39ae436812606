#pragma once

#include <CLI/CLI.hpp>

#include "tools/DemoArguments.h"

namespace velmorant::tools {

/// Adds `demo` to `app`; `arguments` receives the options.
CLI::App* AddDemoCommand(CLI::App& app, DemoArguments& arguments);

/// Runs the command. Returns the exit code: 0 done, 2 bad input.
int Demo(const DemoArguments& arguments);

}  // namespace velmorant::tools
