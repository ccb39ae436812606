// Appending a decoded 10-frame message to a queue of 1000 frames: the queue knows its tail, so
// the cost does not grow with what it holds.
//
// Restoring the queue cuts the appended chain off the last held frame and clears the chain's
// index slots, leaving both the queue and the chain as they were, ready for the next iteration.
// It is kept out of the measurement by manual timing, the clock bracketing MergeNewer alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/BenchSupport.h"
#include "hostlink/DataMessage.h"
#include "hostlink/FrameQueue.h"

namespace velmorant::bench {

namespace {

constexpr int32_t kHeldFrames = 1000;
constexpr uint8_t kFramesPerBuildMessage = 250;
constexpr uint8_t kAppendedFrames = 10;

FrameRecord* Decode(int32_t sequence, uint8_t frames) {
  const std::vector<uint8_t> message =
      BuildDataMessage(sequence, frames, kEncodingBinary32, sequence);
  DataMessageHeader header;
  if (!ReadDataMessageHeader(message.data(), static_cast<uint32_t>(message.size()), header)) {
    return nullptr;
  }
  return DecodeFrames(header, message.data(), static_cast<uint32_t>(message.size()));
}

FrameRecord* LastOf(FrameRecord* chain) {
  while (chain != nullptr && chain->next != nullptr) chain = chain->next;
  return chain;
}

void BM_MergeNewer_Append10To1000(benchmark::State& state) {
  FrameQueue queue;
  for (int32_t first = 1; first <= kHeldFrames; first += kFramesPerBuildMessage) {
    FrameRecord* part = Decode(first, kFramesPerBuildMessage);
    PassedFrames bound;
    if (part != nullptr) MergeNewer(queue, part, bound);
  }
  // As in a running stream: the frame being applied is the oldest one held.
  PickFirstFrame(queue);
  FrameRecord* const lastHeld = LastOf(queue.head);
  FrameRecord* const chain = Decode(kHeldFrames + 1, kAppendedFrames);

  // Undoes the append: the chain stays linked within itself.
  auto restore = [&] {
    lastHeld->next = nullptr;
    queue.tail = lastHeld;
    queue.count = kHeldFrames;
    for (FrameRecord* f = chain; f != nullptr; f = f->next) {
      queue.bySequence[static_cast<uint32_t>(f->sequence) % kMaxQueuedFrames] = nullptr;
    }
  };
  PassedFrames bound;
  bool built = CountQueuedFrames(queue) == kHeldFrames && chain != nullptr;
  if (built) {
    built = MergeNewer(queue, chain, bound) == kAppendedFrames && bound.givenUp == 0 &&
            CountQueuedFrames(queue) == kHeldFrames + kAppendedFrames &&
            LastOf(queue.head) == LastOf(chain);
    restore();
  }
  if (!built) {
    state.SkipWithError("the queue of 1000 frames could not be built");
  }

  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t taken = MergeNewer(queue, chain, bound);
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(taken);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    restore();
  }

  FreeFrameChain(chain);
  ClearFrameQueue(queue);
}

}  // namespace

BENCHMARK(BM_MergeNewer_Append10To1000)->UseManualTime();

}  // namespace velmorant::bench
