#include "tools/ReportCommand.h"

namespace velmorant::tools {

CLI::App* AddReportCommand(CLI::App& app, ReportArguments&) {
  return app.add_subcommand("report", "Not available yet");
}

int Report(const ReportArguments&) { return 2; }

}  // namespace velmorant::tools
