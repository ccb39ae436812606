// Taking in the largest data message: 255 frames of 50 binary32 values.
//
// Both benchmarks give their frames back inside the timed region (FreeFrameChain,
// ClearFrameQueue), so each iteration starts from the same pool and no PauseTiming is needed;
// the figures therefore include returning 255 frames to the pool, one compare-exchange each on the
// runtime's lock-free free list.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/BenchSupport.h"
#include "hostlink/DataMessage.h"
#include "hostlink/FrameQueue.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant::bench {

namespace {

constexpr uint8_t kFrames = kMaxFramesPerMessage;
constexpr int32_t kSequence = 1;

std::vector<uint8_t> LargestBinary32Message() {
  return BuildDataMessage(kSequence, kFrames, kEncodingBinary32, 0);
}

int32_t ChainLength(const FrameRecord* chain) {
  int32_t count = 0;
  for (; chain != nullptr; chain = chain->next) ++count;
  return count;
}

void BM_DecodeFrames_255xF32x50(benchmark::State& state) {
  const std::vector<uint8_t> message = LargestBinary32Message();
  const auto length = static_cast<uint32_t>(message.size());
  DataMessageHeader header;
  if (!ReadDataMessageHeader(message.data(), length, header)) {
    state.SkipWithError("header not readable");
    return;
  }
  FrameRecord* probe = DecodeFrames(header, message.data(), length);
  const int32_t decoded = ChainLength(probe);
  FreeFrameChain(probe);
  if (decoded != kFrames) {
    state.SkipWithError("not every frame decoded");
    return;
  }

  for (auto _ : state) {
    FrameRecord* chain = DecodeFrames(header, message.data(), length);
    benchmark::DoNotOptimize(chain);
    FreeFrameChain(chain);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

void BM_OnDatagram_255xF32x50_IntoEmptyQueue(benchmark::State& state) {
  ModuleHandle module;
  if (!module) {
    state.SkipWithError("no memory for the module");
    return;
  }
  const std::vector<uint8_t> message = LargestBinary32Message();
  module.Deliver(message);
  const int32_t queued = CountQueuedFrames(Probe(module.get()).frameQueue);
  if (queued != kFrames || Probe(module.get()).moduleOutputs.queueResetCount != 0u) {
    state.SkipWithError("the message did not land whole in the queue");
    return;
  }

  for (auto _ : state) {
    // An empty queue that last saw the sequence before this message, so it is taken as the next
    // message of a stream, not a restart.
    ClearFrameQueue(Probe(module.get()).frameQueue);
    Probe(module.get()).lastSequence = kSequence - 1;
    module.Deliver(message);
    benchmark::ClobberMemory();
  }
  ClearFrameQueue(Probe(module.get()).frameQueue);
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

// The same delivery with emptying the queue kept out of the figure by manual timing: what the
// receive path itself costs, decoding and merging, without the 255 frees that follow it. A clock
// pair is a few tens of nanoseconds against a delivery of microseconds.
void BM_OnDatagram_255xF32x50_DeliverOnly(benchmark::State& state) {
  ModuleHandle module;
  if (!module) {
    state.SkipWithError("no memory for the module");
    return;
  }
  const std::vector<uint8_t> message = LargestBinary32Message();
  for (auto _ : state) {
    ClearFrameQueue(Probe(module.get()).frameQueue);
    Probe(module.get()).lastSequence = kSequence - 1;
    const auto start = std::chrono::steady_clock::now();
    module.Deliver(message);
    benchmark::ClobberMemory();
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  const int32_t queued = CountQueuedFrames(Probe(module.get()).frameQueue);
  const bool whole = queued == kFrames && Probe(module.get()).moduleOutputs.queueResetCount == 0u;
  ClearFrameQueue(Probe(module.get()).frameQueue);
  if (!whole) {
    state.SkipWithError("the message did not land whole in the queue");
    return;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

}  // namespace

BENCHMARK(BM_DecodeFrames_255xF32x50);
BENCHMARK(BM_OnDatagram_255xF32x50_IntoEmptyQueue);
BENCHMARK(BM_OnDatagram_255xF32x50_DeliverOnly)->UseManualTime();

}  // namespace velmorant::bench
