// fuzz_datagram: datagrams from the host application into a module in OP, with cycles in
// between. Input format: fuzz/FuzzFormat.h.
//
// Checked after every datagram and every cycle: the frame queue is strictly ascending in the
// sequence numbers' wrap-around order (so free of repeats) and spans fewer than kMaxQueuedFrames
// of them, `current` is null or one of its frames, its count is the length of its list, its tail
// the last frame, every frame is indexed at its sequence, no frame but the applied ones lies at
// or before the stream's settled point, and every frame allocated since OP is in it (none
// leaked, none freed twice). Around every step the stream ledger checks the rule a host relies
// on: between counted restarts frames are applied at most once and in order, and every sequence
// number passed is applied or counted exactly once. After a cycle a queue with frames has a
// current one. After a data message that changed something queueLengthAfterInsert counts the
// frames held; after leaving OP none is; after the teardown every allocation has been freed and
// every reference given back.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/FuzzFormat.h"
#include "fuzz/FuzzModule.h"
#include "host/ModuleInterfaces.h"
#include "hosting/ModuleLoader.h"
#include "hosting/ObjectIds.h"
#include "hostlink/DataMessage.h"
#include "hostlink/DatagramTag.h"
#include "hostlink/FrameQueue.h"
#include "module/VelmorantInterfaceModule.h"
#include "tests/support/FakeCycleTask.h"
#include "tests/support/FakeCyclicCaller.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/FakeObjectServer.h"
#include "tests/support/FakeUdpProt.h"
#include "tests/support/ModuleProbe.h"
#include "tests/support/StreamLedger.h"

namespace velmorant::fuzz {
namespace {

using testing::FakeCycleTask;
using testing::FakeCyclicCaller;
using testing::FakeMemory;
using testing::FakeObjectServer;
using testing::FakeUdpProt;

constexpr char kTarget[] = "fuzz_datagram";
constexpr uint16_t kPort = 48898;

void Require(bool holds, const char* rule) {
  if (!holds) Fail(kTarget, rule);
}

// The host side of one module: object server, UDP service, the task and its cyclic caller.
struct Host {
  FakeObjectServer server;
  FakeUdpProt udp;
  FakeCyclicCaller caller;
  FakeCycleTask task;
};

// The module loaded as every host loads it and taken to OP, its areas left unmapped so that
// nothing holds it there.
CVelmorantInterfaceModule* CreateInOp(Host& host, FuzzModule& fuzz) {
  host.server.AddObject(hosting::kFirstUdpProtObjectId, &host.udp);
  host.server.AddObject(hosting::kTaskObjectId, &host.caller);
  hosting::ModuleSettings settings;
  settings.link.udpPort = kPort;
  // Status datagrams only on change: the inputs' status byte stays 0, so none is sent.
  settings.link.statusRepeatMs = 0;
  StartModule(kTarget, host.server, settings, fuzz);
  Require(host.udp.Receiver(kPort) != nullptr && host.caller.Attached() == 1,
          "harness: OP without a receiver or a cyclic caller");
  return fuzz.Module();
}

// The sequences held, for the report of a broken queue rule.
void PrintQueue(const FrameQueue& queue) {
  constexpr int32_t kShown = 40;
  std::fprintf(stderr, "%s: queue:", kTarget);
  int32_t count = 0;
  for (const FrameRecord* frame = queue.head; frame != nullptr && count <= kMaxQueuedFrames;
       frame = frame->next, ++count) {
    if (count < kShown) {
      std::fprintf(stderr, frame == queue.current ? " [%d]" : " %d", frame->sequence);
    }
  }
  if (count > kShown) std::fprintf(stderr, " ... (%d frames)", count);
  std::fprintf(stderr, "%s\n", queue.current == nullptr ? " (no current frame)" : "");
}

void RequireOfQueue(bool holds, const FrameQueue& queue, const char* rule) {
  if (holds) return;
  PrintQueue(queue);
  Fail(kTarget, rule);
}

void RequireLedger(const char* broken, const FrameQueue& queue) {
  if (broken == nullptr) return;
  PrintQueue(queue);
  Fail(kTarget, broken);
}

// The queue rules after each step of one input.
class QueueCheck {
 public:
  /// `baseline`: blocks outstanding when the module entered OP, before any frame.
  explicit QueueCheck(int64_t baseline) : baseline(baseline) {}

  /// Checks the queue. Returns the frames held.
  int32_t Check(CVelmorantInterfaceModule& module) {
    const FrameQueue& queue = Probe(module).frameQueue;
    int32_t count = 0;
    bool currentHeld = queue.current == nullptr;
    bool pastCurrent = queue.current == nullptr;
    const FrameRecord* previous = nullptr;
    int64_t span = 0;
    for (const FrameRecord* frame = queue.head; frame != nullptr; frame = frame->next) {
      ++count;
      RequireOfQueue(count <= kMaxQueuedFrames, queue,
                     "queue holds more than kMaxQueuedFrames frames, or loops");
      if (frame == queue.current) currentHeld = true;
      if (previous != nullptr) {
        const int32_t step = SequenceDistance(frame->sequence, previous->sequence);
        RequireOfQueue(step > 0, queue, "queue sequences not strictly ascending (or repeated)");
        span += step;
        RequireOfQueue(span < kMaxQueuedFrames, queue, "queue spans more than its bound");
      }
      RequireOfQueue(queue.bySequence[static_cast<uint32_t>(frame->sequence) %
                                      static_cast<uint32_t>(kMaxQueuedFrames)] == frame,
                     queue, "a frame is not indexed at its sequence");
      // Behind the current frame only applied ones wait; beyond it nothing the stream passed.
      if (pastCurrent && frame != queue.current && queue.started) {
        RequireOfQueue(SequenceDistance(frame->sequence, queue.settled) > 0, queue,
                       "a frame the stream has passed is held ahead of it");
      }
      if (frame == queue.current) pastCurrent = true;
      previous = frame;
    }
    int32_t indexed = 0;
    for (const FrameRecord* slot : queue.bySequence) indexed += slot != nullptr ? 1 : 0;
    RequireOfQueue(indexed == count, queue, "the index holds frames the list does not");
    RequireOfQueue(queue.tail == previous, queue, "the queue's tail is not its last frame");
    RequireOfQueue(currentHeld, queue, "current is neither null nor a frame of the queue");
    RequireOfQueue(queue.count == count, queue, "the queue's count differs from its list");
    RequireOfQueue(FakeMemory::Outstanding() - baseline == count, queue,
                   "frames allocated and not held by the queue (leaked), or freed twice");
    return count;
  }

 private:
  int64_t baseline;
};

// Whatever the datagrams carry, every set-point the module hands on is a finite number.
bool OutputsFinite(const ModuleOutputs& outputs) {
  for (int k = 0; k < kAxisCount; ++k) {
    if (!std::isfinite(outputs.positions[k].Get()) || !std::isfinite(outputs.velocities[k].Get()) ||
        !std::isfinite(outputs.accelerations[k].Get())) {
      return false;
    }
  }
  return true;
}

// Out of OP and back in, as the runtime does when the configuration restarts: no frame may
// outlive OP.
void Bounce(Host& host, IModuleObject* primary, CVelmorantInterfaceModule& module) {
  Require(primary->ChangeObjState(kStateSafeop, nullptr, nullptr) == S_OK,
          "harness: the module did not leave OP");
  Require(Probe(module).frameQueue.head == nullptr && Probe(module).frameQueue.current == nullptr,
          "frames left in the queue after leaving OP");
  Require(primary->ChangeObjState(kStateOp, &host.server, nullptr) == S_OK &&
              host.udp.Receiver(kPort) != nullptr,
          "harness: the module did not return to OP");
}

void RunInput(const uint8_t* data, size_t size) {
  FakeMemory::Reset();
  // Every input runs as in a freshly loaded driver.
  ModuleProbe::StartSeeded() = false;

  Host host;
  FuzzModule fuzz;
  CVelmorantInterfaceModule* module = CreateInOp(host, fuzz);
  IModuleObject* primary = fuzz.loaded.object;
  IUdpReceiver* receiver = host.udp.Receiver(kPort);
  QueueCheck queue(FakeMemory::Outstanding());
  testing::StreamLedger ledger;

  FuzzReader input(data, size);
  for (size_t record = 0; record < kMaxDatagrams && !input.AtEnd(); ++record) {
    const uint8_t control = input.U8();
    size_t length = 0;
    const uint8_t* datagram = input.Take(input.U16(), length);

    const int failAt = control >> kControlFailShift & kControlFailMask;
    if (failAt != 0) FakeMemory::FailAllocation(static_cast<uint64_t>(failAt));
    Probe(module).moduleInputs.bypassShaping = control & kControlBypassShaping;
    Probe(module).moduleInputs.useActualPositions = (control & kControlUseActualPositions) >> 1;

    if (length == 0 && (control & kControlDeliverByPoll) != 0) {
      ledger.Before(*module);
      Bounce(host, primary, *module);
      RequireLedger(ledger.After(*module, false), Probe(module).frameQueue);
      receiver = host.udp.Receiver(kPort);
    } else if ((control & kControlDeliverByPoll) != 0) {
      host.udp.QueueDatagram(kPort, std::vector<uint8_t>(datagram, datagram + length));
    } else {
      // An exact copy on the heap, so that a read past the datagram's end is caught.
      std::vector<uint8_t> exact(datagram, datagram + length);
      const uint32_t stale = Probe(module).streamDiagnostics.staleMessagesDropped;
      ledger.Before(*module);
      // Outside a poll the receive path does all the work it is given.
      const HRESULT hr =
          receiver->OnDatagram(FakeUdpProt::kDefaultSenderAddress, FakeUdpProt::kDefaultSenderPort,
                               kPort, static_cast<uint32_t>(length), exact.data());
      Require(hr == S_OK, "OnDatagram answered other than S_OK");
      RequireLedger(ledger.After(*module, false), Probe(module).frameQueue);
      const int32_t held = queue.Check(*module);
      if (length >= kDataHeaderSize &&
          ClassifyDatagram(exact.data(), static_cast<uint32_t>(length)) == DatagramKind::kData &&
          Probe(module).streamDiagnostics.staleMessagesDropped == stale) {
        Require(Probe(module).moduleOutputs.queueLengthAfterInsert == held,
                "queueLengthAfterInsert differs from the frames held after the merge");
      }
    }

    const int cycles = control >> kControlCyclesShift & kControlCyclesMask;
    for (int i = 0; i < cycles; ++i) {
      // A cycle's poll hands over what was queued for it: its datagrams are part of the step.
      ledger.Before(*module);
      // A cycle with limits and frames applies one, unless its poll restarted the stream.
      const bool mustApply =
          Probe(module).parametersReceived == 1 && Probe(module).frameQueue.head != nullptr;
      const uint32_t restarts = Probe(module).streamDiagnostics.restarts;
      host.caller.RunAttached(&host.task);
      RequireLedger(ledger.After(*module, true, true), Probe(module).frameQueue);
      queue.Check(*module);
      RequireOfQueue(!mustApply || Probe(module).streamDiagnostics.restarts != restarts ||
                         Probe(module).frameQueue.current != nullptr,
                     Probe(module).frameQueue, "a cycle left frames held without a current one");
      Require(OutputsFinite(Probe(module).moduleOutputs),
              "an output position, velocity or acceleration is not a finite number");
    }
  }

  primary->ChangeObjState(kStateSafeop, nullptr, nullptr);
  Require(Probe(module).frameQueue.head == nullptr && Probe(module).frameQueue.current == nullptr,
          "frames left in the queue after leaving OP");
  // The rest of the way down is the loader's.
  fuzz.loaded.reached = kStateSafeop;
  Require(Unload(host.server, fuzz), "module still referenced after the teardown");
  Require(FakeMemory::Allocations() == FakeMemory::Frees(), "memory left behind by the module");
  Require(
      host.server.References() == 0 && host.udp.References() == 0 && host.caller.References() == 0,
      "a host object's reference was not given back");
}

}  // namespace
}  // namespace velmorant::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorant::fuzz::RunInput(data, size);
  return 0;
}
