#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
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

/// Runs one cycle per sample: `between(c)` untimed, then `cycle()` timed on its own into
/// `samples[c]`, in ticks. Returns the nanoseconds a tick took over the whole run, by the ticks'
/// rate against steady_clock, so that no nominal frequency is assumed.
template <typename Between, typename Cycle>
double TimeEachCycle(std::vector<uint64_t>& samples, Between&& between, Cycle&& cycle) {
  const auto wallStart = std::chrono::steady_clock::now();
  const uint64_t ticksStart = ReadTicks();
  for (size_t c = 0; c < samples.size(); ++c) {
    between(c);
    const uint64_t start = ReadTicks();
    cycle();
    const uint64_t stop = ReadTicks();
    samples[c] = stop - start;
  }
  const uint64_t ticksStop = ReadTicks();
  const auto wallStop = std::chrono::steady_clock::now();
  const double wallNs = std::chrono::duration<double, std::nano>(wallStop - wallStart).count();
  return wallNs / static_cast<double>(ticksStop - ticksStart);
}

/// Takes `overhead` off every sample and reports the median, p99, p99.9 and maximum in ns as
/// the state's counters; sorts `samples`.
void ReportTail(benchmark::State& state, std::vector<uint64_t>& samples, uint64_t overhead,
                double nsPerTick);

}  // namespace velmorant::bench
