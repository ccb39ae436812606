#include "tools/replay/ReplayCommand.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "runtime/run/RuntimeHost.h"
#include "runtime/services/ReplayUdpProt.h"
#include "tools/capture/CaptureReader.h"
#include "tools/common/CommandLine.h"
#include "tools/common/CommandSupport.h"

namespace velmorant::tools {

namespace {

// Cycles between two looks at Ctrl-C.
constexpr uint64_t kChunkCycles = 1000;
// Cycles past the last datagram's due cycle after which a module that stopped polling is given
// up on: it only skips a poll in the cycle that picks a new stream's first frame.
constexpr uint64_t kDeliveryGraceCycles = 1000;
unsigned long long Count(uint64_t value) { return static_cast<unsigned long long>(value); }

void PrintCapture(const std::string& path, uint16_t port, const Capture& c) {
  std::fprintf(stderr,
               "velmorant replay: %s (%s): %llu packets, %llu datagrams for port %u, "
               "%llu unusable (%llu damaged, %llu incomplete fragmented), %llu not IPv4 UDP, "
               "%llu for other ports\n",
               path.c_str(), LinkTypeName(c.linkType).c_str(), Count(c.packets),
               Count(c.datagrams.size()), port, Count(c.Unusable()), Count(c.damaged),
               Count(c.incomplete), Count(c.otherKinds), Count(c.otherPorts));
  if (!c.readError.empty()) {
    std::fprintf(stderr, "velmorant replay: warning: the capture breaks off: %s\n",
                 c.readError.c_str());
  }
}

void PrintSummary(const runtime::RuntimeCounters& c, uint64_t replayed, uint64_t total,
                  uint64_t unusable) {
  std::fprintf(stderr, "velmorant replay: replayed %llu of %llu datagrams, %llu unusable packets\n",
               Count(replayed), Count(total), Count(unusable));
  PrintRunSummary("replay", c, true);
}

}  // namespace

CLI::App* AddReplayCommand(CLI::App& app, ReplayArguments& a) {
  CLI::App* replay = app.add_subcommand(
      "replay", "Play the UDP datagrams of a capture through a module in simulated time");
  replay->add_option("capture", a.capture, "pcap or pcapng file")->required();
  replay
      ->add_option("--port", a.port,
                   "the module's UDP port: datagrams sent to it are replayed (default: the "
                   "capture's one destination port)")
      ->check(CLI::Range(1, 65535));
  replay->add_option("--cycle-us", a.cycleUs, "task cycle time [us], 10 to 1000000")
      ->capture_default_str();
  replay->add_flag("--bypass", a.bypass, "pass the host's targets through unshaped");
  replay->add_option("--record", a.record,
                     "CSV file of the module's outputs, a row a cycle, as `run --record`");
  replay->add_option("--record-axes", a.recordAxes, "axes to record, e.g. 0-3,7")
      ->capture_default_str();
  replay
      ->add_option("--tail-cycles", a.tailCycles,
                   "cycles to run after the last datagram was delivered")
      ->capture_default_str();
  return replay;
}

int Replay(const ReplayArguments& a) {
  std::string error;
  if (!CheckCycleTime(a.cycleUs, error)) return BadInput("replay", error);
  std::vector<int> axes;
  if (!ParseAxisList(a.recordAxes, axes)) {
    return BadInput("replay",
                    "--record-axes: expected axis numbers 0 to 49 and ranges, got " + a.recordAxes);
  }
  if (!a.record.empty() && IsSameFile(a.record, a.capture)) {
    return BadInput("replay", "--record " + a.record + " is the capture being replayed");
  }

  uint16_t port = a.port;
  if (port == 0 && !FindOnlyDestinationPort(a.capture, port, error)) {
    return BadInput("replay", error);
  }
  Capture capture;
  if (!ReadCapture(a.capture, port, capture, error)) {
    return BadInput("replay", "cannot read " + a.capture + ": " + error);
  }
  PrintCapture(a.capture, port, capture);
  if (capture.datagrams.empty()) {
    if (!IsSupportedLinkType(capture.linkType)) {
      return BadInput("replay", "no datagram for port " + std::to_string(port) + ": link type " +
                                    LinkTypeName(capture.linkType) + " is not decoded");
    }
    return BadInput("replay",
                    "no UDP datagram for port " + std::to_string(port) + " in " + a.capture);
  }
  const uint64_t total = capture.datagrams.size();

  runtime::RuntimeOptions options;
  options.task.cycleTimeNs = a.cycleUs * 1000;
  options.task.simulatedTime = true;
  options.module.port = port;
  options.inputs.bypassShaping = a.bypass;
  options.recordPath = a.record;
  options.recordAxes = axes;
  runtime::CReplayUdpProt* replay = nullptr;
  options.makeUdp = [&](int, ICycleTask& task) {
    auto udp = std::make_unique<runtime::CReplayUdpProt>(port, std::move(capture.datagrams), task);
    replay = udp.get();
    return std::unique_ptr<runtime::CUdpService>(std::move(udp));
  };

  StopSignals stopSignals;
  runtime::CRuntimeHost host(options);
  if (!host.Start(&error, nullptr)) return RunFailure("replay", error);
  std::fprintf(stderr, "velmorant replay: module in OP on port %u, cycle %u us, simulated time\n",
               port, a.cycleUs);

  const uint64_t lastDue = replay->LastDueCycle(options.task.cycleTimeNs);
  uint64_t done = 0;
  // Whole chunks up to the last datagram's cycle, then cycle by cycle, so that the tail starts
  // right after the cycle that delivered it.
  while (!replay->AllDelivered() && !StopSignals::Requested()) {
    if (done > lastDue + kDeliveryGraceCycles) break;
    const uint64_t chunk = done < lastDue ? std::min(kChunkCycles, lastDue - done) : 1;
    host.RunSimulated(chunk);
    done += chunk;
  }
  for (uint64_t tail = 0; tail < a.tailCycles && !StopSignals::Requested();) {
    const uint64_t chunk = std::min(kChunkCycles, a.tailCycles - tail);
    host.RunSimulated(chunk);
    tail += chunk;
  }

  host.Stop();
  PrintSummary(host.ReadCounters(), replay->Delivered(), total, capture.Unusable());
  if (!replay->AllDelivered() && !StopSignals::Requested()) {
    std::fprintf(stderr, "velmorant replay: warning: the module stopped polling; %llu left\n",
                 Count(total - replay->Delivered()));
  }
  return StopSignals::ExitCode();
}

}  // namespace velmorant::tools
