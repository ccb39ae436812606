// One RunCycle timed on its own with its poll, as the task runs it: first a quiet stream of a
// 10-frame message every 10 cycles, then the same 50 shaped axes with a flood that never ends
// waiting in the host at every poll. A poll takes a bounded amount of work and leaves the rest
// with the host, so a flooded cycle costs a bounded multiple of a quiet one, whatever the flood
// holds: each newer by one frame, late copies filling gaps all over the queue, the largest
// messages there are, or copies of the newest message.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/CycleTiming.h"
#include "host/HostServices.h"
#include "hostlink/FrameQueue.h"
#include "hostlink/WireFormat.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant::bench {

namespace {

constexpr int64_t kTimedCycles = 100000;
// What a host hands at most in one poll, as the Linux and kernel hosts do.
constexpr uint32_t kMaxDatagramsPerPoll = 4096;
constexpr int kQuietFramesPerMessage = 10;

enum class Flood {
  kNone,            // the quiet stream alone
  kNewerOneFrame,   // 1-frame messages, each the next sequence number
  kLateFills,       // 1-frame messages two apart, and late ones into the gaps they leave
  kNewest255xF32,   // the largest message, each the next 255 numbers
  kCopiesOfNewest,  // the quiet stream, with copies of its newest message in between
};

// What waits in the host for the module's port, front first; endless while flooding.
class WaitingDatagrams {
 public:
  explicit WaitingDatagrams(Flood flood)
      : flood(flood),
        quiet(BuildDataMessage(0, kQuietFramesPerMessage, kEncodingBinary64, 0)),
        oneFrame(BuildDataMessage(0, 1, kEncodingBinary64, 0)),
        largest(BuildDataMessage(0, 255, kEncodingBinary32, 0)) {}

  // Called once a cycle, before its poll: the quiet stream has a new message every 10 cycles.
  void StartCycle() {
    if (cycle++ % kQuietFramesPerMessage == 0) {
      quietDue = true;
      front = nullptr;
    }
  }

  // The datagram at the front, or null when nothing waits.
  const std::vector<uint8_t>* Front() {
    if (front == nullptr) front = Next();
    return front;
  }
  // The front was taken.
  void Pop() {
    front = nullptr;
    ++taken;
  }

  uint64_t taken = 0;

 private:
  const std::vector<uint8_t>* Next() {
    switch (flood) {
      case Flood::kNone:
      case Flood::kCopiesOfNewest:
        if (quietDue) {
          quietDue = false;
          SetDataSequence(quiet, next);
          next += kQuietFramesPerMessage;
          return &quiet;
        }
        return flood == Flood::kNone ? nullptr : &quiet;
      case Flood::kNewerOneFrame:
        SetDataSequence(oneFrame, next++);
        return &oneFrame;
      case Flood::kLateFills:
        if (newerNext) {
          SetDataSequence(oneFrame, next);
          next += 2;
        } else {
          // An odd offset behind the newest: a gap, or a frame given up already.
          SetDataSequence(oneFrame, next - 3 - 2 * static_cast<int32_t>(random() % 500));
        }
        newerNext = !newerNext;
        return &oneFrame;
      case Flood::kNewest255xF32:
        SetDataSequence(largest, next);
        next += 255;
        return &largest;
    }
    return nullptr;
  }

  Flood flood;
  std::vector<uint8_t> quiet;
  std::vector<uint8_t> oneFrame;
  std::vector<uint8_t> largest;
  const std::vector<uint8_t>* front = nullptr;
  int32_t next = 1;
  uint64_t cycle = 0;
  bool quietDue = false;
  bool newerNext = true;
  std::minstd_rand random{20270104};
};

// The host's UDP service for one port: a poll hands the waiting datagrams over in order until
// the module answers S_FALSE, which leaves that one at the front for the next poll.
class PollingUdpProt final : public IUdpProt {
 public:
  explicit PollingUdpProt(WaitingDatagrams& waiting) : waiting(waiting) {}

  uint32_t AddRef() override { return ++references; }
  HRESULT QueryInterface(const InterfaceId&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return kQueryInterfaceFailed;
  }
  uint32_t Release() override { return --references; }
  HRESULT RegisterReceiver(uint16_t, IUdpReceiver* newReceiver) override {
    receiver = newReceiver;
    return S_OK;
  }
  HRESULT UnregisterReceiver(uint16_t) override {
    receiver = nullptr;
    return S_OK;
  }
  HRESULT PollReceived() override {
    for (uint32_t handed = 0; receiver != nullptr && handed < kMaxDatagramsPerPoll; ++handed) {
      const std::vector<uint8_t>* datagram = waiting.Front();
      if (datagram == nullptr) break;
      if (receiver->OnDatagram(0, 0, 0, static_cast<uint32_t>(datagram->size()),
                               datagram->data()) == S_FALSE) {
        break;
      }
      waiting.Pop();
    }
    return S_OK;
  }
  HRESULT SendDatagram(Ipv4Address, uint16_t, uint16_t, uint32_t, const void*, uint8_t,
                       uint32_t) override {
    return S_OK;
  }

 private:
  WaitingDatagrams& waiting;
  IUdpReceiver* receiver = nullptr;
  uint32_t references = 0;
};

void RunPolled(benchmark::State& state, Flood flood) {
  ModuleHandle module;
  if (!module) {
    state.SkipWithError("no memory for the module");
    return;
  }
  BenchCycleTask task;
  WaitingDatagrams waiting(flood);
  PollingUdpProt udp(waiting);
  ModuleProbe probe(*module.get());
  udp.AddRef();
  probe.udpProt = &udp;  // given back when the module is destroyed
  probe.udpKeepsPutOff = true;
  udp.RegisterReceiver(0, module.get());
  probe.moduleInputs.bypassShaping = 0;
  module.Deliver(BuildParameterMessage(BenchLimits{}));
  // 10 s of the stream first, so the axes have caught up and a flood meets a running queue.
  for (int c = 0; c < 10000; ++c) {
    waiting.StartCycle();
    benchmark::DoNotOptimize(module->RunCycle(&task));
  }

  std::vector<uint64_t> samples(static_cast<size_t>(kTimedCycles));
  const uint64_t overhead = EmptyTimerTicks();
  for (auto _ : state) {
    const int32_t settledBefore = probe.frameQueue.settled;
    const uint64_t takenBefore = waiting.taken;
    const double nsPerTick = TimeEachCycle(
        samples, [&waiting](size_t) { waiting.StartCycle(); },
        [&] { benchmark::DoNotOptimize(module->RunCycle(&task)); });
    // A flood runs ahead: the stream passes more than a number a cycle, much of it given up.
    if (SequenceDistance(probe.frameQueue.settled, settledBefore) < kTimedCycles) {
      state.SkipWithError("the stream stopped");
      return;
    }
    ReportTail(state, samples, overhead, nsPerTick);
    state.counters["datagrams_per_cycle"] =
        static_cast<double>(waiting.taken - takenBefore) / static_cast<double>(kTimedCycles);
  }
  udp.UnregisterReceiver(0);
}

void BM_RunCycle_Polled_Quiet_EachOf100k(benchmark::State& state) {
  RunPolled(state, Flood::kNone);
}
void BM_RunCycle_Polled_FloodNewerOneFrame_EachOf100k(benchmark::State& state) {
  RunPolled(state, Flood::kNewerOneFrame);
}
void BM_RunCycle_Polled_FloodLateFills_EachOf100k(benchmark::State& state) {
  RunPolled(state, Flood::kLateFills);
}
void BM_RunCycle_Polled_Flood255xF32_EachOf100k(benchmark::State& state) {
  RunPolled(state, Flood::kNewest255xF32);
}
void BM_RunCycle_Polled_FloodCopies_EachOf100k(benchmark::State& state) {
  RunPolled(state, Flood::kCopiesOfNewest);
}

}  // namespace

// One pass is the sample, as for the other per-cycle tails.
#define VELMORANT_POLLED_BENCHMARK(name) \
  BENCHMARK(name)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)
VELMORANT_POLLED_BENCHMARK(BM_RunCycle_Polled_Quiet_EachOf100k);
VELMORANT_POLLED_BENCHMARK(BM_RunCycle_Polled_FloodNewerOneFrame_EachOf100k);
VELMORANT_POLLED_BENCHMARK(BM_RunCycle_Polled_FloodLateFills_EachOf100k);
VELMORANT_POLLED_BENCHMARK(BM_RunCycle_Polled_Flood255xF32_EachOf100k);
VELMORANT_POLLED_BENCHMARK(BM_RunCycle_Polled_FloodCopies_EachOf100k);

}  // namespace velmorant::bench
