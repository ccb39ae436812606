#include "tools/demo/DemoCommand.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "client/VelmorantClient.h"
#include "net/Clock.h"
#include "net/UdpSocket.h"
#include "runtime/run/RuntimeHost.h"
#include "tools/capture/CaptureWriter.h"
#include "tools/common/CommandSupport.h"
#include "tools/demo/DemoScenario.h"
#include "tools/report/ReportWriter.h"

namespace velmorant::tools {

namespace {

constexpr uint32_t kCycleUs = 1000;
constexpr int kFramesPerMessage = 10;
using net::kNsPerSecond;
constexpr int64_t kMessagePeriodNs = kFramesPerMessage * kCycleUs * 1000;
// Frames each message after the first is sent ahead of its time: a reserve of 3 ms against a
// late message, within the band the buffer rule keeps for 10 frames a message (at most 5 held).
constexpr int64_t kLeadFrames = 3;
constexpr Ipv4Address kLoopback = MakeIpv4Address(127, 0, 0, 1);

// The host application's socket: sends to the module and keeps a copy of each datagram in the
// capture.
class DemoSender {
 public:
  DemoSender(uint16_t modulePort, CCaptureWriter& capture)
      : module{net::CIpAddress::FromIpv4(kLoopback), modulePort}, capture(capture) {
    socket.Bind({module.address, 0}, {});
    ownPort = socket.LocalEndpoint().port;
  }

  void Send(const std::vector<uint8_t>& datagram) {
    socket.SendTo(module, datagram.data(), datagram.size());
    capture.Write(net::RealtimeNs(), kLoopback, ownPort, kLoopback, module.port, datagram);
  }

 private:
  net::CUdpSocket socket;
  uint16_t ownPort = 0;
  net::Endpoint module;
  CCaptureWriter& capture;
};

// The module's port: run's default where it is free, so that commands written for a run with
// its defaults work on the demo's capture too; any free one otherwise.
uint16_t ChoosePort(uint16_t asked) {
  if (asked != 0) return asked;
  const net::CIpAddress loopback = net::CIpAddress::FromIpv4(kLoopback);
  const uint16_t preferred = runtime::ModuleSettings{}.port;
  net::CUdpSocket probe;
  if (probe.Bind({loopback, preferred}, {}) == 0) return preferred;
  return net::FindFreePort(loopback);
}

void DrawProgress(double share) {
  constexpr int kWidth = 40;
  const int filled = static_cast<int>(share * kWidth);
  std::fprintf(stderr, "\r[%.*s%.*s] %3d%%", filled, "########################################",
               kWidth - filled, "........................................",
               static_cast<int>(share * 100));
}

}  // namespace

CLI::App* AddDemoCommand(CLI::App& app, DemoArguments& a) {
  CLI::App* demo = app.add_subcommand(
      "demo",
      "Run a module and stream a 50-axis demo trajectory to it; write the recording, a "
      "capture and a report");
  demo->add_option("-o,--output", a.output, "folder for recording.csv, capture.pcap, report.html")
      ->capture_default_str();
  demo->add_option("--port", a.port,
                   "the module's UDP port; 0 = 48898 if it is free, else any free loopback port")
      ->capture_default_str();
  demo->add_option("--duration", a.durationSeconds, "seconds of streaming")
      ->check(CLI::Range(1.0, 3600.0))
      ->capture_default_str();
  demo->add_option("--rt-priority", a.rtPriority, "SCHED_FIFO priority of the module's task")
      ->check(CLI::Range(0, 99))
      ->capture_default_str();
  return demo;
}

int Demo(const DemoArguments& a) {
  std::error_code failure;
  std::filesystem::create_directories(a.output, failure);
  if (failure) return RunFailure("demo", "cannot create " + a.output + ": " + failure.message());
  const std::string recordingPath = a.output + "/recording.csv";
  const std::string capturePath = a.output + "/capture.pcap";
  const std::string reportPath = a.output + "/report.html";
  const uint16_t port = ChoosePort(a.port);

  runtime::RuntimeOptions options;
  options.task.cycleTimeNs = kCycleUs * 1000;
  options.task.rtPriority = a.rtPriority;
  options.module.port = port;
  options.recordPath = recordingPath;
  for (int axis = 0; axis < kAxisCount; ++axis) options.recordAxes.push_back(axis);

  CCaptureWriter capture;
  std::string error;
  if (!capture.Open(capturePath, &error)) return RunFailure("demo", error);

  StopSignals stopSignals;
  runtime::CRuntimeHost host(options);
  std::vector<std::string> warnings;
  if (!host.Start(&error, &warnings)) return RunFailure("demo", error);
  PrintWarnings("demo", warnings);
  std::fprintf(stderr, "velmorant demo: module in OP on 127.0.0.1:%u, streaming %.0f s\n", port,
               a.durationSeconds);

  const CDemoScenario scenario(a.durationSeconds);
  DemoSender sender(port, capture);
  std::vector<uint8_t> datagram;
  if (!client::EncodeParameterMessage(client::ParameterTag::kPar, scenario.Limits(), {}, {},
                                      datagram, &error)) {
    return RunFailure("demo", error);
  }
  sender.Send(datagram);

  const bool terminal = isatty(STDERR_FILENO) == 1;
  const int64_t start = net::MonotonicNs() + kMessagePeriodNs;
  const int64_t messages =
      static_cast<int64_t>(a.durationSeconds * kNsPerSecond) / kMessagePeriodNs;
  // Frames are numbered without gaps, also across the pause, so the module never flushes.
  int32_t sequence = 1;
  std::vector<std::vector<double>> frames(kFramesPerMessage);
  // Whether the previous message went out: the stream runs, and has a reserve to keep.
  bool streaming = false;
  int64_t m = 0;
  for (; m < messages && !StopSignals::Requested(); ++m) {
    const double t = static_cast<double>(m * kMessagePeriodNs) / kNsPerSecond;
    const bool paused = scenario.Paused(t);
    // After the first message of a stream, each goes a few frames early: the module then holds
    // that many when a message arrives, a reserve against a late one, inside the buffer rule's
    // band. A pause empties the queue, so the stream after it starts over.
    const int64_t lead = streaming && !paused ? kLeadFrames * kCycleUs * 1000 : 0;
    net::SleepThroughSignalsUntil(start + m * kMessagePeriodNs - lead);
    if (terminal && m % 10 == 0) DrawProgress(static_cast<double>(m) / messages);
    streaming = !paused;
    if (paused) continue;
    for (int i = 0; i < kFramesPerMessage; ++i) {
      frames[i] = scenario.Targets(t + i * kCycleUs * 1e-6);
    }
    if (!client::EncodeDataMessage(sequence, scenario.LimitSet(t), client::Encoding::kBinary64,
                                   frames, datagram, &error)) {
      return RunFailure("demo", error);
    }
    sender.Send(datagram);
    sequence += kFramesPerMessage;
  }
  // The last frames still to be applied, and the braking onto them; not when asked to stop.
  if (!StopSignals::Requested()) net::SleepThroughSignalsUntil(net::MonotonicNs() + 200000000);
  if (terminal) std::fprintf(stderr, "\r\033[K");

  host.Stop();
  capture.Close();
  PrintRunSummary("demo", host.ReadCounters(), false);
  if (StopSignals::Requested()) {
    std::fprintf(stderr,
                 "velmorant demo: interrupted after %.1f of %.0f s; the outputs cover what was "
                 "streamed\n",
                 static_cast<double>(m * kMessagePeriodNs) / kNsPerSecond, a.durationSeconds);
  }

  if (!WriteReport(recordingPath, capturePath, port, reportPath, "velmorant demo", &error)) {
    return RunFailure("demo", "no report: " + error);
  }
  std::fprintf(stderr, "velmorant demo: wrote %s, %s and %s (module port %u)\n",
               recordingPath.c_str(), capturePath.c_str(), reportPath.c_str(), port);
  return StopSignals::ExitCode();
}

}  // namespace velmorant::tools
