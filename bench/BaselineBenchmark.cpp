// Yardsticks for the cycle figures, compiled with the same flags as the benchmarks: what 50 axes
// of plain floating-point work cost on this machine. The inputs are hidden from the optimiser
// before every iteration and the outputs forced to memory after it, so nothing is folded,
// hoisted out of the loop or dropped.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host/SharedTypes.h"
#include "hostlink/FrameQueue.h"
#include "hostlink/FrameRecord.h"

namespace velmorant::bench {

namespace {

struct AxisData {
  double a[kAxisCount];
  double b[kAxisCount];
  double c[kAxisCount];
  double out[kAxisCount];
};

AxisData MakeAxisData() {
  AxisData data{};
  for (int i = 0; i < kAxisCount; ++i) {
    data.a[i] = 1.5 + 0.25 * i;
    data.b[i] = 0.75 + 0.125 * i;
    data.c[i] = 2.0 + 0.5 * i;
  }
  return data;
}

void BM_Baseline_3Div1Sqrt50(benchmark::State& state) {
  AxisData data = MakeAxisData();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&data);
    benchmark::ClobberMemory();
    for (int i = 0; i < kAxisCount; ++i) {
      data.out[i] =
          std::sqrt(data.a[i] / data.b[i]) + data.c[i] / data.b[i] + data.a[i] / data.c[i];
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kAxisCount);
}

// One backward difference per axis, over the cycle time as the derivative stage forms it.
void BM_Baseline_BackwardDifference50(benchmark::State& state) {
  AxisData data = MakeAxisData();
  double dt = 0.001;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&data);
    benchmark::DoNotOptimize(dt);
    benchmark::ClobberMemory();
    for (int i = 0; i < kAxisCount; ++i) data.out[i] = (data.a[i] - data.b[i]) / dt;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kAxisCount);
}

// The yardstick for taking in the largest data message: copying as many bytes as its decoded
// frames occupy. Both buffers stay resident between iterations, as the frame pool does.
void BM_Baseline_Memcpy255Frames(benchmark::State& state) {
  constexpr size_t kBytes = static_cast<size_t>(kMaxFramesPerMessage) * sizeof(FrameRecord);
  std::vector<unsigned char> from(kBytes, 0x5a);
  std::vector<unsigned char> to(kBytes, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(from.data());
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

}  // namespace

BENCHMARK(BM_Baseline_3Div1Sqrt50);
BENCHMARK(BM_Baseline_BackwardDifference50);
BENCHMARK(BM_Baseline_Memcpy255Frames);

}  // namespace velmorant::bench
