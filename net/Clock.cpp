#include "net/Clock.h"

#include <time.h>

#include <cerrno>

namespace velmorant::net {

namespace {

int64_t ReadNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

}  // namespace

int64_t MonotonicNs() { return ReadNs(CLOCK_MONOTONIC); }

int64_t RealtimeNs() { return ReadNs(CLOCK_REALTIME); }

bool SleepUntil(int64_t deadlineNs) {
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(deadlineNs / kNsPerSecond);
  deadline.tv_nsec = static_cast<long>(deadlineNs % kNsPerSecond);
  return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != EINTR;
}

void SleepThroughSignalsUntil(int64_t deadlineNs) {
  while (!SleepUntil(deadlineNs)) {
  }
}

}  // namespace velmorant::net
