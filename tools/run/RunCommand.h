#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace velmorant::tools {

/// What `velmorant run` was asked for, as typed.
struct RunArguments {
  uint16_t port = 48898;
  std::string bind = "127.0.0.1";
  std::vector<std::string> allowFrom;
  uint32_t cycleUs = 1000;
  std::string messageTo;
  std::string statusTo;
  int statusRepeatMs = -1;
  int traceLevel = 0;
  bool bypass = false;
  bool useActual = false;
  int statusValue = 0;
  std::string message;
  int rtPriority = 0;
  int cpu = -1;
  bool lockMemory = false;
  /// 1 with --cpu-dma-latency, 0 with --no-cpu-dma-latency, -1 with neither.
  int holdCpuDmaLatency = -1;
  double durationSeconds = 0;
  uint64_t cycles = 0;
  bool simTime = false;
  std::string record;
  std::string recordAxes = "all";
  int instances = 1;
  bool profile = false;
  bool receiveOnTask = false;
  bool pollIdle = false;
  std::string telemetryTo;
  uint32_t telemetryMs = 100;
  std::string imageShm;
  std::string imageShmMode = "0600";
};

/// Adds `run` to `app`; `arguments` receives the options.
CLI::App* AddRunCommand(CLI::App& app, RunArguments& arguments);

/// Whether the run holds the CPUs' wake-up latency limit at 0 while the task runs: as asked, or
/// else when a real-time priority is given.
bool HoldsCpuDmaLatency(const RunArguments& arguments);

/// Runs the module until the duration (wall clock, or virtual in simulated time) or the cycle
/// count is reached or SIGINT/SIGTERM arrives. Returns the exit code: 0 done, 1 a module that
/// cannot be brought up (a port in use, a recording that cannot be written), 2 bad input, 128 +
/// the signal when one stopped it.
int Run(const RunArguments& arguments);

}  // namespace velmorant::tools
