// The velmorant command: runs the module on this machine and talks to it.

#include <CLI/CLI.hpp>

#include "tools/common/CommandLine.h"
#include "tools/common/CommandSupport.h"
#include "tools/demo/DemoCommand.h"
#include "tools/replay/ReplayCommand.h"
#include "tools/report/ReportCommand.h"
#include "tools/run/RunCommand.h"
#include "tools/stream/StreamCommand.h"

int main(int argc, char** argv) {
  constexpr const char* kVersion = "velmorant 1.4.0.0 (module VelmorantInterface.rtm 1.4.0.0)";
  // Named here, or the usage lines would carry the path the program was started by.
  CLI::App app{"velmorant: the Velmorant Interface set-point module on a PC", "velmorant"};
  app.set_version_flag("--version", kVersion);
  app.require_subcommand(1);
  app.footer(velmorant::tools::kExitCodesHelp);
  velmorant::tools::RunArguments runArguments;
  velmorant::tools::StreamArguments streamArguments;
  velmorant::tools::ReplayArguments replayArguments;
  velmorant::tools::DemoArguments demoArguments;
  velmorant::tools::ReportArguments reportArguments;
  CLI::App* run = velmorant::tools::AddRunCommand(app, runArguments);
  CLI::App* stream = velmorant::tools::AddStreamCommand(app, streamArguments);
  CLI::App* replay = velmorant::tools::AddReplayCommand(app, replayArguments);
  CLI::App* demo = velmorant::tools::AddDemoCommand(app, demoArguments);
  CLI::App* report = velmorant::tools::AddReportCommand(app, reportArguments);
  for (CLI::App* command : {run, stream, replay, demo, report}) {
    command->set_version_flag("--version", kVersion);
    command->footer(velmorant::tools::kExitCodesHelp);
  }
  int exitCode = 0;
  if (!velmorant::tools::ParseCommandLine(app, argc, argv, exitCode)) return exitCode;
  if (run->parsed()) return velmorant::tools::Run(runArguments);
  if (stream->parsed()) return velmorant::tools::Stream(streamArguments);
  if (replay->parsed()) return velmorant::tools::Replay(replayArguments);
  if (demo->parsed()) return velmorant::tools::Demo(demoArguments);
  if (report->parsed()) return velmorant::tools::Report(reportArguments);
  return velmorant::tools::kExitUsage;
}
