#pragma once

#include <cstdint>

#include "hostlink/FrameQueue.h"
#include "module/VelmorantInterfaceModule.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant::testing {

/// The rule a host relies on, checked around every step of a module (a datagram, a cycle, a
/// state change): between two counted restarts, within one stay in OP, the stream only moves
/// forward, applies each
/// frame at most once and in order, and every sequence number it passes is applied or in
/// exactly one counter (`framesApplied`, `framesLost`, `skippedFrameCount`,
/// `framesDroppedAtBound`); a restart gives up every frame held and not yet applied, counted in
/// `framesDroppedAtRestart`.
///
/// Call Before() ahead of a step and After() behind it; After() names the rule broken, or null.
class StreamLedger {
 public:
  void Before(CVelmorantInterfaceModule& module) {
    before = Take(module);
    // A restart between the steps watched, or leaving OP, starts the order afresh.
    if (watched && (before.restarts != last.restarts || before.atRestart != last.atRestart ||
                    (last.started && !before.started))) {
      newestApplied.known = false;
    }
  }

  /// `cycle`: the step was a cycle, which may apply one new frame. `polled`: its poll may have
  /// handed datagrams over too, so a restart among them gave up what the cycle left.
  const char* After(CVelmorantInterfaceModule& module, bool cycle, bool polled = false) {
    const Snapshot after = Take(module);
    last = after;
    watched = true;
    const uint32_t applied = after.applied - before.applied;
    if (after.restarts != before.restarts || after.atRestart != before.atRestart) {
      if (!polled &&
          after.atRestart - before.atRestart != static_cast<uint32_t>(before.notApplied)) {
        return "a restart gave up other than the frames held and not yet applied";
      }
      newestApplied.known = false;
      // Within a poll a later datagram may take the new stream to the bound already.
      if (after.started && !polled) return "a restart left a stream that has passed something";
      return nullptr;
    }
    // Leaving OP ends the stream, also when every frame held had been applied: after the next
    // entry into OP the stream starts afresh.
    if (before.started && !after.started) {
      newestApplied.known = false;
      return applied == 0 ? nullptr : "a frame applied by a step that ended the stream";
    }
    if (applied > (cycle ? 1u : 0u)) return "more than one new frame applied in a step";
    // Once the stream applied a frame, the frame a cycle shows is that one or a newer one, and
    // a newer one is a new frame.
    if (cycle && newestApplied.known && after.currentSequence != before.currentSequence) {
      if (SequenceDistance(after.currentSequence, newestApplied.sequence) < 0) {
        return "a frame applied behind one applied already";
      }
      if (applied == 0) return "a frame applied again after a newer one, or not counted";
    }
    if (applied == 1) {
      const int32_t sequence = after.currentSequence;
      if (newestApplied.known && SequenceDistance(sequence, newestApplied.sequence) <= 0) {
        return "a frame applied at or before one applied already";
      }
      newestApplied = {true, sequence};
    }
    const uint32_t counted = applied + (after.lost - before.lost) +
                             (after.skipped - before.skipped) + (after.atBound - before.atBound);
    if (!after.started) {
      return counted == 0 ? nullptr : "frames counted as passed by a stream not started";
    }
    // Within a poll the frames a stream starts from may arrive in the step itself, so where it
    // started is not known from before the step: only its order is checked then.
    if (!before.started && polled) return nullptr;
    if (!before.started && !before.hasHead) return "a stream started without frames";
    const int32_t base = before.started ? before.settled : SequenceAfter(before.headSequence, -1);
    const int32_t moved = SequenceDistance(after.settled, base);
    if (moved < 0) return "the stream moved back";
    if (static_cast<uint32_t>(moved) != counted) {
      return "sequence numbers passed differ from those applied or counted";
    }
    return nullptr;
  }

 private:
  struct Snapshot {
    bool started;
    bool hasHead;
    int32_t settled;
    int32_t headSequence;
    int32_t notApplied;
    int32_t currentSequence;
    uint32_t applied, lost, skipped, atBound, atRestart, restarts;
  };
  struct Newest {
    bool known;
    int32_t sequence;
  };

  static Snapshot Take(CVelmorantInterfaceModule& module) {
    ModuleProbe probe(module);
    const FrameQueue& queue = probe.frameQueue;
    const StreamDiagnostics& d = probe.streamDiagnostics;
    Snapshot s = {};
    s.started = queue.started;
    s.hasHead = queue.head != nullptr;
    s.settled = queue.settled;
    s.headSequence = s.hasHead ? queue.head->sequence : 0;
    // Applied frames wait only at the head, before the frames still to come.
    s.notApplied = queue.count;
    for (const FrameRecord* f = queue.head;
         queue.started && f != nullptr && SequenceDistance(f->sequence, queue.settled) <= 0;
         f = f->next) {
      --s.notApplied;
    }
    s.currentSequence = probe.moduleOutputs.currentSequence.Get();
    s.applied = d.framesApplied;
    s.lost = d.framesLost;
    s.skipped = probe.moduleOutputs.skippedFrameCount.Get();
    s.atBound = d.framesDroppedAtBound;
    s.atRestart = d.framesDroppedAtRestart;
    s.restarts = d.restarts;
    return s;
  }

  Snapshot before = {};
  Snapshot last = {};
  bool watched = false;
  Newest newestApplied = {false, 0};
};

}  // namespace velmorant::testing
