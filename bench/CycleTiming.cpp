#include "bench/CycleTiming.h"

#include <algorithm>
#include <cmath>

namespace velmorant::bench {

namespace {

constexpr int kOverheadSamples = 100000;

// Nearest rank: the smallest sample that at least `share` of all samples do not exceed.
uint64_t Percentile(const std::vector<uint64_t>& sorted, double share) {
  const auto rank = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

}  // namespace

uint64_t EmptyTimerTicks() {
  std::vector<uint64_t> samples(kOverheadSamples);
  for (uint64_t& sample : samples) {
    const uint64_t start = ReadTicks();
    const uint64_t stop = ReadTicks();
    sample = stop - start;
  }
  std::nth_element(samples.begin(), samples.begin() + kOverheadSamples / 2, samples.end());
  return samples[kOverheadSamples / 2];
}

void ReportTail(benchmark::State& state, std::vector<uint64_t>& samples, uint64_t overhead,
                double nsPerTick) {
  for (uint64_t& sample : samples) sample = sample > overhead ? sample - overhead : 0;
  std::sort(samples.begin(), samples.end());
  const auto ns = [nsPerTick](uint64_t ticks) { return static_cast<double>(ticks) * nsPerTick; };
  state.counters["median_ns"] = ns(Percentile(samples, 0.5));
  state.counters["p99_ns"] = ns(Percentile(samples, 0.99));
  state.counters["p99.9_ns"] = ns(Percentile(samples, 0.999));
  state.counters["max_ns"] = ns(samples.back());
  state.counters["timer_ns"] = ns(overhead);
  state.counters["samples"] = static_cast<double>(samples.size());
}

}  // namespace velmorant::bench
