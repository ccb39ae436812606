#include "tools/StreamCommand.h"

namespace velmorant::tools {

CLI::App* AddStreamCommand(CLI::App& app, StreamArguments& arguments) {
  CLI::App* stream = app.add_subcommand("stream", "Stream limits and frames to a running module");
  stream->add_option("--to", arguments.to, "ADDR:PORT of the module");
  return stream;
}

int Stream(const StreamArguments&) { return 2; }

}  // namespace velmorant::tools
