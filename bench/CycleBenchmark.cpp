// One RunCycle in steady state: 50 axes, a moving target on each, a 10-frame message every
// 10 cycles so the queue stays at a few frames and the buffer-level rule never acts.
//
// Delivery is kept out of the measurement by manual timing: one iteration is one message period,
// the message goes in before the clock starts and the clock brackets the 10 cycles alone. This
// was chosen over PauseTiming/ResumeTiming, whose own clock reads cost more than a cycle and would
// land partly inside the figure. The time column is per period; ns_per_cycle is per cycle.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/CycleTiming.h"
#include "host/SharedTypes.h"
#include "hostlink/DataMessage.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant::bench {

namespace {

constexpr int kFramesPerMessage = 10;
// Messages in one sine period; the stream cycles through them with a rising sequence.
constexpr int kMessagesPerPeriod = static_cast<int>(kSinePeriodFrames / kFramesPerMessage);
// The axes start away from their targets and catch up at the correction gain's pace (about 1/e
// per second at gain 1); after 10 s every axis repeats the same motion each period.
constexpr int kWarmUpMessages = 10 * kMessagesPerPeriod;

class SteadyStream {
 public:
  SteadyStream() {
    for (int m = 0; m < kMessagesPerPeriod; ++m) {
      messages.push_back(
          BuildDataMessage(0, kFramesPerMessage, kEncodingBinary64, m * kFramesPerMessage));
    }
  }

  void DeliverNext(const ModuleHandle& module) {
    std::vector<uint8_t>& message = messages[delivered % kMessagesPerPeriod];
    SetDataSequence(message, NextSequence());
    module.Deliver(message);
    ++delivered;
  }

  /// Sequence of the next message's first frame; the stream starts at 1.
  int32_t NextSequence() const { return static_cast<int32_t>(1 + delivered * kFramesPerMessage); }

 private:
  std::vector<std::vector<uint8_t>> messages;
  int64_t delivered = 0;
};

void RunMessagePeriod(const ModuleHandle& module, BenchCycleTask& task) {
  for (int c = 0; c < kFramesPerMessage; ++c) benchmark::DoNotOptimize(module->RunCycle(&task));
}

// The counters that show the stream left steady state.
struct Irregularities {
  uint32_t held, skipped, starved, resets;
  bool operator==(const Irregularities& other) const {
    return held == other.held && skipped == other.skipped && starved == other.starved &&
           resets == other.resets;
  }
};

Irregularities ReadIrregularities(const ModuleOutputs& outputs) {
  return {outputs.heldFrameCount, outputs.skippedFrameCount, outputs.starvationCount,
          outputs.queueResetCount};
}

// Limits in, then 10 s of the stream, after which every axis repeats its motion each period.
// Returns the irregularity counters at that point, for the check that the measured part kept
// the stream steady.
Irregularities WarmUp(const ModuleHandle& module, BenchCycleTask& task, SteadyStream& stream,
                      uint8_t bypassShaping) {
  Probe(module.get()).moduleInputs.bypassShaping = bypassShaping;
  module.Deliver(BuildParameterMessage(BenchLimits{}));
  for (int m = 0; m < kWarmUpMessages; ++m) {
    stream.DeliverNext(module);
    RunMessagePeriod(module, task);
  }
  return ReadIrregularities(Probe(module.get()).moduleOutputs);
}

void RunCycleSteadyState(benchmark::State& state, uint8_t bypassShaping) {
  ModuleHandle module;
  if (!module) {
    state.SkipWithError("no memory for the module");
    return;
  }
  BenchCycleTask task;
  SteadyStream stream;
  const Irregularities before = WarmUp(module, task, stream, bypassShaping);

  double seconds = 0.0;
  for (auto _ : state) {
    stream.DeliverNext(module);
    const auto start = std::chrono::steady_clock::now();
    RunMessagePeriod(module, task);
    const auto stop = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(stop - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }

  // The last cycle applied the frame before the newest one and made that one current.
  const int32_t expectedApplied = stream.NextSequence() - 2;
  if (!(ReadIrregularities(Probe(module.get()).moduleOutputs) == before) ||
      Probe(module.get()).moduleOutputs.currentSequence != expectedApplied) {
    state.SkipWithError("the stream left steady state");
    return;
  }
  const double cycles = static_cast<double>(state.iterations()) * kFramesPerMessage;
  state.SetItemsProcessed(static_cast<int64_t>(cycles));
  state.counters["ns_per_cycle"] = seconds * 1e9 / cycles;
}

void BM_RunCycle_Shaped50(benchmark::State& state) { RunCycleSteadyState(state, 0); }
void BM_RunCycle_PassThrough50(benchmark::State& state) { RunCycleSteadyState(state, 1); }

constexpr int64_t kTimedCycles = 1000000;

// Every cycle timed on its own, for the tail the per-period mean hides. Messages go in between
// cycles, outside the reads, exactly as in the steady-state benchmark. The counter is converted
// to nanoseconds by its rate against steady_clock over this very run, so no nominal frequency is
// assumed.
void BM_RunCycle_Shaped50_EachOf1M(benchmark::State& state) {
  ModuleHandle module;
  if (!module) {
    state.SkipWithError("no memory for the module");
    return;
  }
  BenchCycleTask task;
  SteadyStream stream;
  const Irregularities before = WarmUp(module, task, stream, 0);
  std::vector<uint64_t> samples(static_cast<size_t>(kTimedCycles));
  const uint64_t overhead = EmptyTimerTicks();

  for (auto _ : state) {
    const double nsPerTick = TimeEachCycle(
        samples,
        [&](size_t c) {
          if (c % kFramesPerMessage == 0) stream.DeliverNext(module);
        },
        [&] { benchmark::DoNotOptimize(module->RunCycle(&task)); });

    const int32_t expectedApplied = stream.NextSequence() - 2;
    if (!(ReadIrregularities(Probe(module.get()).moduleOutputs) == before) ||
        Probe(module.get()).moduleOutputs.currentSequence != expectedApplied) {
      state.SkipWithError("the stream left steady state");
      return;
    }

    ReportTail(state, samples, overhead, nsPerTick);
  }
}

// The same harness around plain arithmetic of about one shaped cycle's length (the 3-division
// yardstick twice over), which takes no locks, allocates nothing and branches the same way every
// time. Whatever tail this shows comes from the machine (interrupts, the hypervisor, frequency
// changes), not from the module, and sets the floor the cycle's tail can be judged against.
void BM_Baseline_3Div1Sqrt50x2_EachOf1M(benchmark::State& state) {
  double a[kAxisCount];
  double b[kAxisCount];
  double c[kAxisCount];
  double out[kAxisCount];
  for (int i = 0; i < kAxisCount; ++i) {
    a[i] = 1.5 + 0.25 * i;
    b[i] = 0.75 + 0.125 * i;
    c[i] = 2.0 + 0.5 * i;
  }
  std::vector<uint64_t> samples(static_cast<size_t>(kTimedCycles));
  const uint64_t overhead = EmptyTimerTicks();
  for (auto _ : state) {
    const double nsPerTick = TimeEachCycle(
        samples, [](size_t) {},
        [&] {
          for (int pass = 0; pass < 2; ++pass) {
            benchmark::DoNotOptimize(&a);
            benchmark::ClobberMemory();
            for (int i = 0; i < kAxisCount; ++i) {
              out[i] = std::sqrt(a[i] / b[i]) + c[i] / b[i] + a[i] / c[i];
            }
            benchmark::ClobberMemory();
          }
        });
    benchmark::DoNotOptimize(&out);
    ReportTail(state, samples, overhead, nsPerTick);
  }
}

}  // namespace

BENCHMARK(BM_RunCycle_Shaped50)->UseManualTime();
BENCHMARK(BM_RunCycle_PassThrough50)->UseManualTime();
// One pass of a million cycles is the sample; repeating it would only multiply the run time.
BENCHMARK(BM_RunCycle_Shaped50_EachOf1M)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_3Div1Sqrt50x2_EachOf1M)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace velmorant::bench
