#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "runtime/RuntimeHost.h"

namespace velmorant::tools {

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

 private:
  struct sigaction previousInt = {};
  struct sigaction previousTerm = {};
};

/// Writes "velmorant <command>: <message>" to stderr and returns the exit code of bad input, 2.
int BadInput(const char* command, const std::string& message);

/// Writes each of `warnings` as "velmorant <command>: warning: <line>" to stderr.
void PrintWarnings(const char* command, const std::vector<std::string>& warnings);

/// One line of a run's counters: cycles, frames, queue, starvation, held, skipped, resets,
/// datagrams received and dropped by the kernel, and the wake-up latency.
std::string FormatCounters(const runtime::RuntimeCounters& counters);

/// The summary of a run on stderr: the counters' line, the wake-up latency (only for real time),
/// where the datagrams went, the module's stream diagnostics, and what else went wrong.
void PrintRunSummary(const char* command, const runtime::RuntimeCounters& counters, bool simulated);

}  // namespace velmorant::tools
