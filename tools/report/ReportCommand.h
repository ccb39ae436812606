#pragma once

#include <CLI/CLI.hpp>

#include "tools/report/ReportArguments.h"

namespace velmorant::tools {

/// Adds `report` to `app`; `arguments` receives the options.
CLI::App* AddReportCommand(CLI::App& app, ReportArguments& arguments);

/// Runs the command. Returns the exit code: 0 done, 1 an output that cannot be created, 2 bad
/// input (a recording or capture that cannot be used, an output that is one of them).
int Report(const ReportArguments& arguments);

}  // namespace velmorant::tools
