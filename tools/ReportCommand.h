#pragma once

#include <CLI/CLI.hpp>

#include "tools/ReportArguments.h"

namespace velmorant::tools {

/// Adds `report` to `app`; `arguments` receives the options.
CLI::App* AddReportCommand(CLI::App& app, ReportArguments& arguments);

/// Runs the command. Returns the exit code: 0 done, 2 bad input.
int Report(const ReportArguments& arguments);

}  // namespace velmorant::tools
