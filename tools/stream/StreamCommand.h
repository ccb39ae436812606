#pragma once

#include <CLI/CLI.hpp>

#include "tools/stream/StreamArguments.h"

namespace velmorant::tools {

/// Adds `stream` to `app`; `arguments` receives the options.
CLI::App* AddStreamCommand(CLI::App& app, StreamArguments& arguments);

/// Streams limits and frames to a running module. Returns the exit code: 0 done, 1 a socket
/// that cannot be opened or a --listen port in use, 2 bad input, 128 + the signal when one
/// stopped it.
int Stream(const StreamArguments& arguments);

}  // namespace velmorant::tools
