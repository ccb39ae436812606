// A control loop of one's own that hosts a module: the loop owns the period (1 ms on
// CLOCK_MONOTONIC), writes the module's inputs, runs its cycle and takes its set-points, as a
// fieldbus master would hand them to its drives. A second thread plays the host application on
// the network: limits, then a ramp on axis 0, 10 frames every 10 ms to the module's port.
//
//   velmorant_embedding [PORT]      (default 48898; exit 0 when every frame sent is accounted for)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <velmorant/client/VelmorantClient.h>
#include <velmorant/embed/EmbeddedModules.h>

namespace {

constexpr int64_t kPeriodNs = 1000000;
constexpr int kMessages = 30;
constexpr int kFramesPerMessage = 10;

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// The host application's side: what a program elsewhere on the network would send.
void SendStream(uint16_t port, std::atomic<int>& framesSent) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const std::vector<uint8_t>& bytes) {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  };

  using namespace velmorant::client;
  AxisRecord axis;
  axis.set0MaxVelocity = axis.set1MaxVelocity = 100;           // units/s
  axis.set0MaxAcceleration = axis.set1MaxAcceleration = 1000;  // units/s^2
  std::vector<uint8_t> bytes;
  EncodeParameterMessage(ParameterTag::kPar, {axis}, {}, {}, bytes, nullptr);
  send(bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  for (int m = 0; m < kMessages; ++m) {
    std::vector<std::vector<double>> frames;
    for (int k = 0; k < kFramesPerMessage; ++k) {
      frames.push_back({0.01 * (m * kFramesPerMessage + k)});
    }
    EncodeDataMessage(m * kFramesPerMessage, 0, Encoding::kBinary64, frames, bytes, nullptr);
    send(bytes);
    framesSent += kFramesPerMessage;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  velmorant::embed::EmbeddedSettings settings;
  settings.port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 48898);
  settings.cycleTimeNs = kPeriodNs;

  velmorant::embed::CEmbeddedModules modules;
  std::string error;
  if (!modules.Start(settings, &error)) {
    std::fprintf(stderr, "velmorant_embedding: %s\n", error.c_str());
    return 1;
  }

  std::atomic<int> framesSent{0};
  std::thread host(SendStream, settings.port, std::ref(framesSent));

  // The loop: absolute deadlines, the module's clock the deadline itself.
  timespec next = {};
  clock_gettime(CLOCK_MONOTONIC, &next);
  double position = 0;
  const int cycles = kMessages * kFramesPerMessage + 600;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    next.tv_nsec += kPeriodNs;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);

    velmorant::ModuleInputs& in = modules.Inputs(0);
    in.statusValue = 1;  // what the machine reports back to the host application
    modules.RunCycle(Nanoseconds(next));
    const velmorant::ModuleOutputs& out = modules.Outputs(0);
    position = out.positions[0].Get();  // to the drive of axis 0
  }
  host.join();

  // Every frame sent is applied once or counted where it went.
  const velmorant::StreamDiagnostics d = modules.ReadDiagnostics(0);
  const velmorant::ModuleOutputs& out = modules.Outputs(0);
  // The current frame, applied, is among the queued ones.
  const long waiting = out.queuedFrames.Get() > 0 ? out.queuedFrames.Get() - 1 : 0;
  const long accounted = long{d.framesApplied} + d.framesLost + out.skippedFrameCount.Get() +
                         d.framesDroppedAtBound + d.framesDroppedAtRestart + waiting;
  std::printf(
      "velmorant_embedding: %d frames sent, %u applied, %u lost, %u skipped, %d queued; "
      "axis 0 at %.3f\n",
      framesSent.load(), d.framesApplied, d.framesLost, out.skippedFrameCount.Get(),
      out.queuedFrames.Get(), position);
  modules.Stop();
  return d.framesApplied > 0 && accounted == framesSent.load() ? 0 : 1;
}
