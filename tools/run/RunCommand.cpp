#include "tools/run/RunCommand.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "imagelink/velmorant_image.h"
#include "net/Clock.h"
#include "runtime/run/RuntimeHost.h"
#include "tools/common/CommandLine.h"
#include "tools/common/CommandSupport.h"
#include "tools/common/RealTimeOptions.h"

namespace velmorant::tools {

namespace {

constexpr int kMostInstances = static_cast<int>(runtime::CPeriodicTask::kMaxModules);

// What the bound socket can see and reach. The module's destinations are IPv4, so a socket bound
// to an IPv6 address other than :: (which takes both families) could not send them anything;
// such a run is refused rather than left to fail each send.
struct BindReach {
  bool ipv4;
  bool ipv6;
};

BindReach ReachOf(const net::CIpAddress& bind) {
  return {!bind.IsIpv6() || bind.IsUnspecified(), bind.IsIpv6()};
}

// A destination of the module's datagrams: IPv4 only, as its link parameters hold 4 bytes.
bool BuildDestination(const char* option, const std::string& text, const RunArguments& a,
                      BindReach reach, Ipv4Address& address, uint16_t& port, std::string& error) {
  std::vector<net::Endpoint> endpoints;
  if (!net::ParseEndpoint(text, endpoints, error)) {
    error = std::string(option) + ": " + error;
    return false;
  }
  const auto ipv4 = std::find_if(endpoints.begin(), endpoints.end(),
                                 [](const net::Endpoint& e) { return !e.address.IsIpv6(); });
  if (ipv4 == endpoints.end()) {
    error = std::string(option) + ": " + text + ": the module sends only to IPv4 addresses";
    return false;
  }
  if (!reach.ipv4) {
    error = std::string(option) + ": a socket bound to " + a.bind +
            " reaches no IPv4 address; bind an IPv4 address, or :: for both";
    return false;
  }
  address = ipv4->address.Ipv4();
  port = ipv4->port;
  return true;
}

bool BuildNetwork(const RunArguments& a, runtime::RuntimeOptions& o, std::string& error) {
  if (!ParseAddressOption("--bind", a.bind, o.udp.bindAddress, error)) return false;
  const BindReach reach = ReachOf(o.udp.bindAddress);
  for (const std::string& sender : a.allowFrom) {
    std::vector<net::CIpAddress> addresses;
    if (!net::ParseAddress(sender, addresses, error)) {
      error = "--allow-from: " + error;
      return false;
    }
    // A name may stand for both families; what the socket never sees would only mislead.
    const size_t before = o.udp.allowFrom.size();
    for (const net::CIpAddress& address : addresses) {
      if (address.IsIpv6() ? reach.ipv6 : reach.ipv4) o.udp.allowFrom.push_back(address);
    }
    if (o.udp.allowFrom.size() == before) {
      error = "--allow-from: " + sender + ": a socket bound to " + a.bind +
              " never receives from it; bind :: for IPv4 and IPv6 senders";
      return false;
    }
  }
  o.module.port = a.port;
  if (!a.messageTo.empty() &&
      !BuildDestination("--message-to", a.messageTo, a, reach, o.module.messageAddress,
                        o.module.messagePort, error)) {
    return false;
  }
  o.module.statusRepeatMs = static_cast<int16_t>(a.statusRepeatMs);
  if (!a.statusTo.empty() &&
      !BuildDestination("--status-to", a.statusTo, a, reach, o.module.statusAddress,
                        o.module.statusPort, error)) {
    return false;
  }
  o.telemetry.intervalMs = a.telemetryMs;
  return a.telemetryTo.empty() || BuildDestination("--telemetry-to", a.telemetryTo, a, reach,
                                                   o.telemetry.address, o.telemetry.port, error);
}

// "0600", "660": permission bits, octal, nothing else.
bool ParseFileMode(const std::string& text, mode_t& mode) {
  if (text.empty() || text.size() > 4) return false;
  mode_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return false;
    value = value * 8 + static_cast<mode_t>(c - '0');
  }
  if (value > 0777) return false;
  mode = value;
  return true;
}

// Turns the typed options into a run; false with a message for the first one that is wrong.
bool BuildOptions(const RunArguments& a, runtime::RuntimeOptions& o, std::string& error) {
  if (!CheckCycleTime(a.cycleUs, error)) return false;
  if (a.instances < 1 || a.instances > kMostInstances || a.port + a.instances - 1 > 65535) {
    error = "--instances must be 1 to " + std::to_string(kMostInstances) + ", on ports that exist";
    return false;
  }
  if (a.durationSeconds < 0 || (a.durationSeconds > 0 && a.cycles > 0)) {
    error = "give --duration or --cycles, not both, and no negative duration";
    return false;
  }
  if (a.simTime && a.durationSeconds == 0 && a.cycles == 0) {
    error = "--sim-time needs --duration or --cycles";
    return false;
  }
  o.task.cycleTimeNs = a.cycleUs * 1000;
  o.task.simulatedTime = a.simTime;
  o.task.rtPriority = a.rtPriority;
  o.task.cpu = a.cpu;
  o.task.lockMemory = a.lockMemory;
  o.task.holdCpuDmaLatency = HoldsCpuDmaLatency(a);
  if (a.pollIdle && a.cpu < 0) {
    error = "--poll-idle needs --cpu: it keeps the task's own CPU busy";
    return false;
  }
  o.task.pollIdle = a.pollIdle;
  if (!BuildNetwork(a, o, error)) return false;
  o.module.traceLevel = a.traceLevel;
  o.inputs.bypassShaping = a.bypass;
  o.inputs.useActualPositions = a.useActual;
  o.inputs.statusValue = static_cast<uint8_t>(a.statusValue);
  o.inputs.message = a.message;
  o.instances = a.instances;
  o.profile = a.profile;
  o.receiveOnTask = a.receiveOnTask;
  o.recordPath = a.record;
  o.imageName = a.imageShm;
  char imagePath[256];
  if (!a.imageShm.empty() &&
      velmorant_image_name(a.imageShm.c_str(), a.instances - 1, imagePath, sizeof(imagePath)) != 0) {
    error = "--image-shm " + a.imageShm + ": a name of 1 to 200 characters without '/'";
    return false;
  }
  if (!ParseFileMode(a.imageShmMode, o.imageMode)) {
    error = "--image-shm-mode: expected an octal mode from 0 to 0777, got " + a.imageShmMode;
    return false;
  }
  if (!ParseAxisList(a.recordAxes, o.recordAxes)) {
    error = "--record-axes: expected axis numbers 0 to 49 and ranges, got " + a.recordAxes;
    return false;
  }
  return true;
}

}  // namespace

bool HoldsCpuDmaLatency(const RunArguments& a) {
  return a.holdCpuDmaLatency < 0 ? a.rtPriority > 0 : a.holdCpuDmaLatency == 1;
}

CLI::App* AddRunCommand(CLI::App& app, RunArguments& a) {
  CLI::App* run = app.add_subcommand("run", "Run the module on UDP sockets and a periodic task");
  run->add_option("--port", a.port, "the module's UDP port (udpPort)")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  run->add_option(
         "--bind", a.bind,
         "address the module's socket binds to: IPv4, IPv6 (::1), :: for both families, or "
         "a name (its IPv4 address first)")
      ->capture_default_str();
  run->add_option("--allow-from", a.allowFrom,
                  "accept datagrams only from these senders, IPv4, IPv6 or names (default: any)");
  run->add_option("--cycle-us", a.cycleUs,
                  "task cycle time [us], 10 to 1000000; periods the machine cannot keep are "
                  "skipped and counted as overruns")
      ->capture_default_str();
  run->add_option("--message-to", a.messageTo,
                  "HOST:PORT the text messages go to; IPv4 only (a name: its IPv4 address)");
  run->add_option("--status-to", a.statusTo,
                  "HOST:PORT the status datagrams go to; IPv4 only (a name: its IPv4 address)");
  run->add_option("--status-repeat-ms", a.statusRepeatMs,
                  "status repeat interval [ms]; -1 = no status datagram, 0 = on change only")
      ->check(CLI::Range(-32768, 32767))
      ->capture_default_str();
  run->add_option("--trace-level", a.traceLevel, "0 none, 1 error, 2 warning, 3 info, 4 detail")
      ->check(CLI::Range(0, 4))
      ->capture_default_str();
  run->add_flag("--bypass", a.bypass, "pass the host's targets through unshaped");
  run->add_flag("--use-actual", a.useActual,
                "shape from actual positions, fed back from the previous cycle's set-points");
  run->add_option("--status-value", a.statusValue, "status byte reported to the host")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  run->add_option("--message", a.message, "text sent once to --message-to when OP is reached");
  AddRealTimeOptions(*run, a.rtPriority, a.cpu, "the task thread");
  run->add_flag("--mlock", a.lockMemory, "lock all memory (mlockall) before the first cycle");
  CLI::Option* holdDmaLatency = run->add_flag_callback(
      "--cpu-dma-latency", [&a] { a.holdCpuDmaLatency = 1; },
      "hold /dev/cpu_dma_latency at 0 while the task runs, keeping CPUs out of deep idle "
      "states (default: on with --rt-priority)");
  run->add_flag_callback(
         "--no-cpu-dma-latency", [&a] { a.holdCpuDmaLatency = 0; },
         "leave /dev/cpu_dma_latency alone, --rt-priority or not")
      ->excludes(holdDmaLatency);
  run->add_option("--duration", a.durationSeconds,
                  "seconds to run by the wall clock, of virtual time with --sim-time (default: "
                  "until Ctrl-C)");
  run->add_option("--cycles", a.cycles, "cycles to run (default: until Ctrl-C)");
  run->add_flag("--sim-time", a.simTime,
                "run cycles back to back on a virtual clock (needs --duration or --cycles)");
  run->add_option("--record", a.record, "CSV file of the first module's outputs, a row a cycle");
  run->add_option("--record-axes", a.recordAxes, "axes to record, e.g. 0-3,7")
      ->capture_default_str();
  run->add_option("--instances", a.instances, "modules on consecutive ports in one task")
      ->check(CLI::Range(1, kMostInstances))
      ->capture_default_str();
  run->add_flag("--poll-idle", a.pollIdle,
                "keep the task's CPU (--cpu) from halting between cycles: a thread of the lowest "
                "class spins on it, as idle=poll would; costs that CPU whole");
  run->add_flag("--receive-on-task", a.receiveOnTask,
                "receive on the task thread in each module's poll, instead of a receive thread "
                "that takes the datagrams as they arrive (simulated time always does)");
  run->add_flag("--profile", a.profile,
                "sum where the cycles spend their time and print it with the summary (a few "
                "clock reads per module and cycle)");
  CLI::Option* telemetryTo = run->add_option(
      "--telemetry-to", a.telemetryTo,
      "HOST:PORT the first module's telemetry datagrams go to, from its port; IPv4 only");
  run->add_option("--telemetry-ms", a.telemetryMs, "telemetry interval [ms], 10 to 60000")
      ->check(CLI::Range(10, 60000))
      ->needs(telemetryTo)
      ->capture_default_str();
  CLI::Option* imageShm = run->add_option(
      "--image-shm", a.imageShm,
      "publish each module's process image as POSIX shared memory /NAME (/NAME-2, /NAME-3, ... "
      "for the further modules), for a program beside the run to read the set-points from and "
      "write the inputs to (docs/image-link.md)");
  run->add_option("--image-shm-mode", a.imageShmMode,
                  "permissions of those objects, octal; whoever may write them changes what the "
                  "machine does")
      ->needs(imageShm)
      ->capture_default_str();
  return run;
}

int Run(const RunArguments& arguments) {
  runtime::RuntimeOptions options;
  std::string error;
  if (!BuildOptions(arguments, options, error)) return BadInput("run", error);

  StopSignals stopSignals;
  runtime::CRuntimeHost host(options);
  std::vector<std::string> warnings;
  if (!host.Start(&error, &warnings)) return RunFailure("run", error);
  PrintWarnings("run", warnings);
  const net::Endpoint bound = {options.udp.bindAddress, arguments.port};
  std::fprintf(stderr, "velmorant run: %d module%s in OP on %s, cycle %u us%s\n",
               arguments.instances, arguments.instances == 1 ? "" : "s", bound.Format().c_str(),
               arguments.cycleUs, arguments.simTime ? ", simulated time" : "");

  if (arguments.simTime) {
    const uint64_t cycleLimit =
        arguments.cycles != 0
            ? arguments.cycles
            : static_cast<uint64_t>(arguments.durationSeconds * 1e6 / arguments.cycleUs + 0.5);
    for (uint64_t done = 0; done < cycleLimit && !StopSignals::Requested();) {
      const uint64_t chunk = std::min<uint64_t>(1000, cycleLimit - done);
      host.RunSimulated(chunk);
      done += chunk;
    }
  } else {
    const bool terminal = isatty(STDERR_FILENO) == 1;
    int64_t lastLineNs = net::MonotonicNs();
    // Periods the task misses are not cycles: a duration is kept by the clock.
    const int64_t endNs =
        arguments.durationSeconds > 0
            ? lastLineNs + static_cast<int64_t>(arguments.durationSeconds * 1e9 + 0.5)
            : INT64_MAX;
    while (!StopSignals::Requested()) {
      if (arguments.cycles != 0 && host.ReadCounters().latency.cycles >= arguments.cycles) break;
      if (net::MonotonicNs() >= endNs) break;
      net::SleepUntil(std::min(endNs, net::MonotonicNs() + 10 * 1000000));
      const int64_t nowNs = net::MonotonicNs();
      if (terminal && nowNs - lastLineNs >= net::kNsPerSecond) {
        std::fprintf(stderr, "\r%s\033[K", FormatCounters(host.ReadCounters()).c_str());
        lastLineNs = nowNs;
      }
    }
    if (terminal) std::fprintf(stderr, "\r\033[K");
  }

  host.Stop();
  PrintRunSummary("run", host.ReadCounters(), arguments.simTime);
  return StopSignals::ExitCode();
}

}  // namespace velmorant::tools
