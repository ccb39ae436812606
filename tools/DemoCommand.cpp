/*
 * Registers the demo subcommand without options of its own; running it returns 2.
 */
#include "tools/DemoCommand.h"

namespace velmorant::tools {

CLI::App* AddDemoCommand(CLI::App& app, DemoArguments&) {
  return app.add_subcommand("demo", "Not available yet");
}

int Demo(const DemoArguments&) { return 2; }

}  // namespace velmorant::tools
