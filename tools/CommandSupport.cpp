#include "tools/CommandSupport.h"

#include <atomic>
#include <cstdio>

namespace velmorant::tools {

namespace {

std::atomic<bool> stopRequested{false};

void RequestStop(int) { stopRequested.store(true); }

unsigned long long Count(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

StopSignals::StopSignals() {
  stopRequested.store(false);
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

bool StopSignals::Requested() { return stopRequested.load(); }

int BadInput(const char* command, const std::string& message) {
  std::fprintf(stderr, "velmorant %s: %s\n", command, message.c_str());
  return 2;
}

void PrintWarnings(const char* command, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) {
    std::fprintf(stderr, "velmorant %s: warning: %s\n", command, warning.c_str());
  }
}

std::string FormatCounters(const runtime::RuntimeCounters& c) {
  char line[512];
  std::snprintf(line, sizeof(line),
                "cycles %llu  frames %llu  queued %lld  starved %llu  held %llu  skipped %llu  "
                "resets %llu  received %llu  dropped %llu  latency p99 %.1f us  max %.1f us",
                Count(c.cycles), Count(c.framesApplied), static_cast<long long>(c.queuedFrames),
                Count(c.starvation), Count(c.held), Count(c.skipped), Count(c.queueResets),
                Count(c.datagramsReceived), Count(c.receiveBufferDrops), c.latency.p99Ns / 1000.0,
                c.latency.maxNs / 1000.0);
  return line;
}

void PrintRunSummary(const char* command, const runtime::RuntimeCounters& c, bool simulated) {
  std::fprintf(stderr, "velmorant %s: %s\n", command, FormatCounters(c).c_str());
  if (!simulated) {
    std::fprintf(stderr,
                 "  wake-up latency: min %.1f us, mean %.1f us, p99 %.1f us, p99.9 %.1f us, "
                 "max %.1f us; overruns %llu\n",
                 c.latency.minNs / 1000.0, c.latency.meanNs / 1000.0, c.latency.p99Ns / 1000.0,
                 c.latency.p999Ns / 1000.0, c.latency.maxNs / 1000.0, Count(c.latency.overruns));
    std::fprintf(stderr, "  cycle execution: median %.1f us, p99 %.1f us, max %.1f us\n",
                 c.latency.execution.medianNs / 1000.0, c.latency.execution.p99Ns / 1000.0,
                 c.latency.execution.maxNs / 1000.0);
  }
  std::fprintf(stderr,
               "  datagrams: %llu handed to the module, %llu refused by --allow-from, %llu "
               "dropped by the kernel (receive buffer full), %llu too long\n",
               Count(c.datagramsReceived), Count(c.datagramsRefused), Count(c.receiveBufferDrops),
               Count(c.datagramsTruncated));
  const StreamDiagnostics& d = c.stream;
  std::fprintf(stderr,
               "  frame stream: %u frames lost (%u messages), %u stale messages dropped, %u frames "
               "filled into gaps late,\n    %u frames dropped at the queue's bound, %u dropped as "
               "a backlog, %u restarts, %d frames behind\n",
               d.framesLost, d.messagesLost, d.staleMessagesDropped, d.gapFramesFilled,
               d.framesDroppedAtBound, d.framesDroppedAsBacklog, d.restarts, d.framesBehind);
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
