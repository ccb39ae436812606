#pragma once

#include <cstdint>

namespace velmorant::net {

/// Nanoseconds in a second.
constexpr int64_t kNsPerSecond = 1000000000;

/// CLOCK_MONOTONIC now [ns]. Real-time safe.
int64_t MonotonicNs();

/// CLOCK_REALTIME now [ns since the epoch], for time stamps people read. Real-time safe.
int64_t RealtimeNs();

/// Sleeps until `deadlineNs` on CLOCK_MONOTONIC (clock_nanosleep, TIMER_ABSTIME). True once the
/// deadline has passed, false when a signal cut the sleep short: the caller decides whether to
/// sleep on. Real-time safe.
bool SleepUntil(int64_t deadlineNs);

/// SleepUntil again after every signal, until the deadline has passed. Real-time safe.
void SleepThroughSignalsUntil(int64_t deadlineNs);

}  // namespace velmorant::net
