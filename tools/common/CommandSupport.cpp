#include "tools/common/CommandSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace velmorant::tools {

namespace {

// The signal that asked for a stop; 0 = none.
std::atomic<int> stopSignal{0};

void RequestStop(int signal) { stopSignal.store(signal); }

unsigned long long Count(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

const char* const kExitCodesHelp =
    "Exit codes: 0 done, 1 failed at run time, 2 bad usage, 128+N stopped by signal N\n"
    "(130 Ctrl-C, 143 SIGTERM) after finishing and closing its outputs.\n";

StopSignals::StopSignals() {
  stopSignal.store(0);
  struct sigaction action = {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
}

bool StopSignals::Requested() { return stopSignal.load() != 0; }

int StopSignals::ExitCode() {
  const int signal = stopSignal.load();
  return signal == 0 ? kExitDone : 128 + signal;
}

int BadInput(const char* command, const std::string& message) {
  std::fprintf(stderr, "velmorant%s%s: %s\n", *command == '\0' ? "" : " ", command,
               message.c_str());
  return kExitUsage;
}

int RunFailure(const char* command, const std::string& message) {
  std::fprintf(stderr, "velmorant %s: %s\n", command, message.c_str());
  return kExitFailed;
}

bool IsSameFile(const std::string& output, const std::string& input) {
  struct stat a = {};
  struct stat b = {};
  return stat(output.c_str(), &a) == 0 && stat(input.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void PrintWarnings(const char* command, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) {
    std::fprintf(stderr, "velmorant %s: warning: %s\n", command, warning.c_str());
  }
}

bool CanCreate(const std::string& path, std::string& error) {
  const std::filesystem::path file(path);
  const std::filesystem::path folder =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const bool exists = access(path.c_str(), F_OK) == 0;
  if (access(exists ? path.c_str() : folder.c_str(), W_OK) == 0) return true;
  error = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}

std::string FormatCounters(const runtime::RuntimeCounters& c) {
  char line[512];
  std::snprintf(line, sizeof(line),
                "cycles %llu  frames %llu  queued %lld  starved %llu  held %llu  skipped %llu  "
                "resets %llu  received %llu  dropped %llu  put off %llu  latency p99 %.1f us  "
                "max %.1f us",
                Count(c.cycles), Count(c.framesApplied), static_cast<long long>(c.queuedFrames),
                Count(c.starvation), Count(c.held), Count(c.skipped), Count(c.queueResets),
                Count(c.datagramsReceived), Count(c.receiveBufferDrops), Count(c.deferred),
                c.latency.p99Ns / 1000.0, c.latency.maxNs / 1000.0);
  return line;
}

namespace {

// The profile's sums per cycle: the host's own work apart from the module's, each span less the
// spans nested in it.
void PrintProfile(const runtime::RuntimeCounters& c, bool simulated) {
  using P = runtime::CCycleProfile;
  const uint64_t cycles = simulated ? c.cycles : c.latency.cycles;
  if (cycles == 0) return;
  const auto us = [cycles](int64_t ns) { return ns / 1000.0 / static_cast<double>(cycles); };
  const auto per = [cycles](uint64_t n) {
    return static_cast<double>(n) / static_cast<double>(cycles);
  };
  const int64_t* ns = c.profile.ns;
  const uint64_t* calls = c.profile.calls;
  std::fprintf(stderr,
               "  profile per cycle [us]: receive %.2f (%.2f recvmmsg, %.2f readiness checks), "
               "module %.2f (decoding %.2f), send %.2f (%.2f sendto), hooks %.2f, recorder %.2f",
               us(ns[P::kPoll] - ns[P::kDelivery]), per(calls[P::kReceiveCall]),
               per(calls[P::kReadinessCall]),
               us(ns[P::kRunCycle] - ns[P::kPoll] - ns[P::kSend] + ns[P::kDelivery]),
               us(ns[P::kDelivery]), us(ns[P::kSend]), per(calls[P::kSendCall]),
               us(ns[P::kHooks] - ns[P::kRecorder]), us(ns[P::kRecorder]));
  if (!simulated) {
    // The rest of the execution time: the task's loop, its clock reads and statistics.
    const double executionUs = c.latency.execution.meanNs / 1000.0;
    std::fprintf(stderr, ", task loop %.2f; execution mean %.2f",
                 executionUs - us(ns[P::kRunCycle] + ns[P::kHooks]), executionUs);
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

void PrintRunSummary(const char* command, const runtime::RuntimeCounters& c, bool simulated) {
  std::fprintf(stderr, "velmorant %s: %s\n", command, FormatCounters(c).c_str());
  if (!simulated) {
    std::fprintf(stderr,
                 "  wake-up latency: min %.1f us, mean %.1f us, p99 %.1f us, p99.9 %.1f us, "
                 "max %.1f us; overruns %llu of %llu cycles (%.2f%%), %llu periods skipped\n",
                 c.latency.minNs / 1000.0, c.latency.meanNs / 1000.0, c.latency.p99Ns / 1000.0,
                 c.latency.p999Ns / 1000.0, c.latency.maxNs / 1000.0,
                 Count(c.latency.overrunCycles), Count(c.latency.cycles),
                 c.latency.cycles == 0 ? 0.0
                                       : 100.0 * static_cast<double>(c.latency.overrunCycles) /
                                             static_cast<double>(c.latency.cycles),
                 Count(c.latency.overruns));
    std::fprintf(stderr, "  cycle execution: median %.1f us, p99 %.1f us, max %.1f us\n",
                 c.latency.execution.medianNs / 1000.0, c.latency.execution.p99Ns / 1000.0,
                 c.latency.execution.maxNs / 1000.0);
  }
  std::fprintf(stderr,
               "  datagrams: %llu handed to the module, %llu refused by --allow-from, %llu "
               "dropped by the kernel (receive buffer full), %llu handovers put off to the next "
               "poll, %llu too long\n",
               Count(c.datagramsReceived), Count(c.datagramsRefused), Count(c.receiveBufferDrops),
               Count(c.deferred), Count(c.datagramsTruncated));
  const StreamDiagnostics& d = c.stream;
  std::fprintf(stderr,
               "  frame stream: %u frames lost (%u messages), %u stale messages dropped, %u frames "
               "filled into gaps late,\n    %u frames dropped at the queue's bound, %u dropped as "
               "a backlog, %u restarts (%u held frames given up), %d frames behind\n",
               d.framesLost, d.messagesLost, d.staleMessagesDropped, d.gapFramesFilled,
               d.framesDroppedAtBound, d.framesDroppedAsBacklog, d.restarts,
               d.framesDroppedAtRestart, d.framesBehind);
  if (c.profiled) PrintProfile(c, simulated);
  if (c.recordedRows != 0 || c.lostRows != 0) {
    std::fprintf(stderr, "  recording: %llu rows written, %llu lost\n", Count(c.recordedRows),
                 Count(c.lostRows));
  }
  if (c.droppedLogLines != 0) {
    std::fprintf(stderr, "  log lines dropped: %llu\n", Count(c.droppedLogLines));
  }
  if (c.framePoolExhausted != 0) {
    std::fprintf(stderr, "  frames refused by an empty frame pool: %llu\n",
                 Count(c.framePoolExhausted));
  }
}

}  // namespace velmorant::tools
