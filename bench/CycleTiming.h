#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace velmorant::bench {

/// The time-stamp counter read between fences: a pair costs tens of cycles where a steady_clock
/// pair costs about 20 ns, and the fences keep the cycle's own work from drifting across the
/// read. Elsewhere steady_clock stands in, so the figures stay meaningful if coarser.
inline uint64_t ReadTicks() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_lfence();
  const uint64_t ticks = __rdtsc();
  _mm_lfence();
  return ticks;
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

/// Median of an empty pair of reads: what every sample carries on top of the cycle.
uint64_t EmptyTimerTicks();

/// Takes `overhead` off every sample and reports the median, p99, p99.9 and maximum in ns as
/// the state's counters; sorts `samples`.
void ReportTail(benchmark::State& state, std::vector<uint64_t>& samples, uint64_t overhead,
                double nsPerTick);

}  // namespace velmorant::bench
