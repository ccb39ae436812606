#include "tools/ReplayCommand.h"

namespace velmorant::tools {

CLI::App* AddReplayCommand(CLI::App& app, ReplayArguments& arguments) {
  CLI::App* replay = app.add_subcommand("replay", "Play a capture through a module");
  replay->add_option("capture", arguments.capture, "pcap or pcapng file");
  return replay;
}

int Replay(const ReplayArguments&) { return 2; }

}  // namespace velmorant::tools
