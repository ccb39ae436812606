#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "runtime/run/RuntimeHost.h"

namespace velmorant::tools {

/// Exit code of a command that did all it was asked to.
constexpr int kExitDone = 0;
/// Exit code of a command that failed at run time: a port in use, an output it cannot write.
constexpr int kExitFailed = 1;
/// Exit code of bad usage: options, arguments or input files that cannot be used.
constexpr int kExitUsage = 2;

/// The footer of every command's --help: what its exit codes mean.
extern const char* const kExitCodesHelp;

/// While it lives, SIGINT and SIGTERM ask the command to stop instead of ending the process; the
/// old handlers come back after.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// Whether a stop was asked for since the guard was made.
  static bool Requested();
  /// The exit code of a command that finished its outputs: 128 + the signal that asked it to
  /// stop, kExitDone when none did.
  static int ExitCode();

 private:
  struct sigaction previousInt = {};
  struct sigaction previousTerm = {};
};

/// Writes "velmorant <command>: <message>" to stderr ("velmorant: <message>" for an empty
/// command) and returns the exit code of bad input, 2.
int BadInput(const char* command, const std::string& message);

/// Writes "velmorant <command>: <message>" to stderr and returns the exit code of a failure at
/// run time, 1.
int RunFailure(const char* command, const std::string& message);

/// Whether `output` names a file that exists and is `input`, by any path: ./x, a hard link, a
/// symbolic link.
bool IsSameFile(const std::string& output, const std::string& input);

/// Whether a file can be written at `path`: it is writable, or its folder is. False with "cannot
/// write PATH: why" in `error`.
bool CanCreate(const std::string& path, std::string& error);

/// Writes each of `warnings` as "velmorant <command>: warning: <line>" to stderr.
void PrintWarnings(const char* command, const std::vector<std::string>& warnings);

/// One line of a run's counters: cycles, frames, queue, starvation, held, skipped, resets,
/// datagrams received and dropped by the kernel, and the wake-up latency.
std::string FormatCounters(const runtime::RuntimeCounters& counters);

/// The summary of a run on stderr: the counters' line, the wake-up latency (only for real time),
/// where the datagrams went, the module's stream diagnostics, and what else went wrong.
void PrintRunSummary(const char* command, const runtime::RuntimeCounters& counters, bool simulated);

}  // namespace velmorant::tools
