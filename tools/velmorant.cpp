// The velmorant command: runs the module on this machine and talks to it.

#include <CLI/CLI.hpp>

#include <cstdio>

#include "tools/RunCommand.h"

int main(int argc, char** argv) {
  CLI::App app{"velmorant: the Velmorant Interface set-point module on a PC"};
  app.require_subcommand(1);
  velmorant::tools::RunArguments runArguments;
  CLI::App* run = velmorant::tools::AddRunCommand(app, runArguments);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (run->parsed()) return velmorant::tools::Run(runArguments);
  return 2;
}
