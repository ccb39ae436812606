#include "hostlink/FrameQueue.h"

#include "host/Memory.h"

namespace velmorant {

namespace {

uint32_t SlotIndex(int32_t sequence) {
  return static_cast<uint32_t>(sequence) % static_cast<uint32_t>(kMaxQueuedFrames);
}

FrameRecord*& SlotOf(FrameQueue& queue, int32_t sequence) {
  return queue.bySequence[SlotIndex(sequence)];
}

void Index(FrameQueue& queue, FrameRecord* frame) { SlotOf(queue, frame->sequence) = frame; }

void Unindex(FrameQueue& queue, FrameRecord* frame) {
  FrameRecord*& slot = SlotOf(queue, frame->sequence);
  if (slot == frame) slot = nullptr;
}

// The frame held for `sequence`, or null. The bound keeps every frame of the list within one
// round of the index, so a slot holds at most one of them.
FrameRecord* HeldFrame(const FrameQueue& queue, int32_t sequence) {
  FrameRecord* frame = queue.bySequence[SlotIndex(sequence)];
  return frame != nullptr && frame->sequence == sequence ? frame : nullptr;
}

// The stream has passed `sequence`: applied, or counted as given up or lost.
bool Passed(const FrameQueue& queue, int32_t sequence) {
  return queue.started && SequenceDistance(sequence, queue.settled) <= 0;
}

// The link that points at the first frame held at or after `sequence` (null at the end): where a
// frame of that sequence belongs. Looks back through the index from the sequence before, at most
// the bound's width.
FrameRecord** LinkBefore(FrameQueue& queue, int32_t sequence) {
  if (queue.head == nullptr || SequenceDistance(sequence, queue.head->sequence) <= 0) {
    return &queue.head;
  }
  if (SequenceDistance(sequence, queue.tail->sequence) > 0) return &queue.tail->next;
  const int32_t back = SequenceDistance(sequence, queue.head->sequence);
  for (int32_t step = 1; step <= back; ++step) {
    FrameRecord* before = SlotOf(queue, SequenceAfter(sequence, -step));
    if (before != nullptr) return &before->next;
  }
  return &queue.head;
}

// Where the stream stands: the sequence it passed last, or just before the head while it has not
// started.
int32_t PassedSoFar(const FrameQueue& queue) {
  return queue.started ? queue.settled : SequenceAfter(queue.head->sequence, -1);
}

// A gap of `lost` sequence numbers passed; its messages are counted at the frame that ends it.
void PassGap(FrameQueue& queue, int32_t lost, PassedFrames& passed) {
  if (lost <= 0) return;
  passed.lost += lost;
  queue.lostRun += lost;
}

// `frame` ends the gap being passed: the gap's messages are its message's frames.
void EndGap(FrameQueue& queue, const FrameRecord& frame, PassedFrames& passed) {
  if (queue.lostRun == 0) return;
  const int32_t perMessage = frame.messageFrames > 0 ? frame.messageFrames : 1;
  passed.messagesLost += (queue.lostRun + perMessage - 1) / perMessage;
  queue.lostRun = 0;
}

// Passes the stream up to `last`: frees every frame at or before it but the current one, counts
// those not yet applied as given up and the numbers without a frame as lost. The caller moves
// `current` first when it is to go too.
PassedFrames PassTo(FrameQueue& queue, int32_t last) {
  PassedFrames passed;
  if (queue.head == nullptr) return passed;
  int32_t passedSoFar = PassedSoFar(queue);
  FrameRecord** link = &queue.head;
  FrameRecord* previous = nullptr;
  while (*link != nullptr && SequenceDistance((*link)->sequence, last) <= 0) {
    FrameRecord* frame = *link;
    if (frame == queue.current) {
      previous = frame;
      link = &frame->next;
      continue;
    }
    if (SequenceDistance(frame->sequence, passedSoFar) > 0) {
      PassGap(queue, SequenceDistance(frame->sequence, passedSoFar) - 1, passed);
      EndGap(queue, *frame, passed);
      ++passed.givenUp;
      passedSoFar = frame->sequence;
    }
    *link = frame->next;
    if (frame == queue.tail) queue.tail = previous;
    Unindex(queue, frame);
    HostFree(frame);
    --queue.count;
  }
  if (SequenceDistance(last, passedSoFar) > 0) {
    PassGap(queue, SequenceDistance(last, passedSoFar), passed);
  }
  if (!queue.started || SequenceDistance(last, queue.settled) > 0) queue.settled = last;
  queue.started = true;
  return passed;
}

// Gives up what lies further back than the bound allows once `newest` is held. A current frame
// that goes makes the oldest frame kept current.
PassedFrames TrimToBound(FrameQueue& queue, int32_t newest) {
  const int32_t last = SequenceAfter(newest, -kMaxQueuedFrames);
  if (queue.head == nullptr || SequenceDistance(queue.head->sequence, last) > 0) return {};
  if (queue.current != nullptr && SequenceDistance(queue.current->sequence, last) <= 0) {
    FrameRecord* kept = queue.current;
    while (kept != nullptr && SequenceDistance(kept->sequence, last) <= 0) kept = kept->next;
    queue.current = kept;
    // The stream goes on at the frame kept: the numbers before it are passed too.
    if (kept != nullptr) return PassTo(queue, SequenceAfter(kept->sequence, -1));
  }
  return PassTo(queue, last);
}

int32_t ChainLength(const FrameRecord* chain) {
  int32_t length = 0;
  for (; chain != nullptr; chain = chain->next) ++length;
  return length;
}

}  // namespace

void FreeFrameChain(FrameRecord* chain) {
  while (chain != nullptr) {
    FrameRecord* next = chain->next;
    HostFree(chain);
    chain = next;
  }
}

int32_t ClearFrameQueue(FrameQueue& queue) {
  int32_t notApplied = 0;
  FrameRecord* frame = queue.head;
  while (frame != nullptr) {
    FrameRecord* next = frame->next;
    if (!Passed(queue, frame->sequence)) ++notApplied;
    Unindex(queue, frame);
    HostFree(frame);
    frame = next;
  }
  queue.head = nullptr;
  queue.current = nullptr;
  queue.tail = nullptr;
  queue.count = 0;
  queue.started = false;
  queue.lostRun = 0;
  queue.starvedCycles = 0;
  return notApplied;
}

int32_t MergeNewer(FrameQueue& queue, FrameRecord* chain, PassedFrames& droppedAtBound) {
  droppedAtBound = {};
  // Frames the stream has passed are copies of what it applied or counted: never again.
  while (chain != nullptr && Passed(queue, chain->sequence)) {
    FrameRecord* passed = chain;
    chain = chain->next;
    HostFree(passed);
  }
  if (chain == nullptr) return 0;

  FrameRecord* last = chain;
  int32_t length = 1;
  for (; last->next != nullptr; last = last->next) ++length;

  // Intended: held frames beyond the new chain's end go too; the newest message decides what
  // follows. A frame the stream has passed is not among them, nor the current one unless the
  // chain carries its sequence: the chain starts after the settled point.
  FrameRecord** link = LinkBefore(queue, chain->sequence);
  FrameRecord* replaced = *link;
  *link = chain;
  queue.count += length - ChainLength(replaced);
  for (FrameRecord* frame = replaced; frame != nullptr;) {
    FrameRecord* next = frame->next;
    if (frame == queue.current) queue.current = chain;
    Unindex(queue, frame);
    HostFree(frame);
    frame = next;
  }
  queue.tail = last;
  // The chain is linked but not yet indexed: what the bound frees leaves the index before the
  // chain's frames take its slots.
  droppedAtBound = TrimToBound(queue, last->sequence);
  for (FrameRecord* frame = chain; frame != nullptr; frame = frame->next) Index(queue, frame);
  return length;
}

bool HeldOrPassed(const FrameQueue& queue, int32_t first, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const int32_t sequence = SequenceAfter(first, i);
    if (!Passed(queue, sequence) && HeldFrame(queue, sequence) == nullptr) return false;
  }
  return true;
}

LateFrames FillLate(FrameQueue& queue, FrameRecord* chain, PassedFrames& droppedAtBound) {
  droppedAtBound = {};
  LateFrames late;
  // Frames before the head of a stream not started extend it; they fill no gap.
  const bool hadHead = queue.head != nullptr;
  const int32_t firstHeld = hadHead ? queue.head->sequence : 0;
  while (chain != nullptr) {
    FrameRecord* frame = chain;
    chain = chain->next;
    frame->next = nullptr;
    const int32_t sequence = frame->sequence;
    if (Passed(queue, sequence) || HeldFrame(queue, sequence) != nullptr) {
      HostFree(frame);
      continue;
    }
    if (queue.head == nullptr || SequenceDistance(sequence, queue.tail->sequence) > 0) {
      if (queue.head == nullptr) {
        queue.head = frame;
      } else {
        queue.tail->next = frame;
      }
      queue.tail = frame;
      ++queue.count;
      droppedAtBound.Add(TrimToBound(queue, sequence));
      Index(queue, frame);
      ++late.extended;
      continue;
    }
    // Before the head only while the stream has not started, and within the bound.
    if (SequenceDistance(sequence, queue.head->sequence) < 0 &&
        SequenceDistance(queue.tail->sequence, sequence) >= kMaxQueuedFrames) {
      HostFree(frame);
      continue;
    }
    const bool beforeHead = hadHead && SequenceDistance(sequence, firstHeld) < 0;
    FrameRecord** link = LinkBefore(queue, sequence);
    frame->next = *link;
    *link = frame;
    Index(queue, frame);
    ++queue.count;
    if (beforeHead) {
      ++late.extended;
    } else {
      ++late.filled;
    }
  }
  return late;
}

PassedFrames GiveUpBefore(FrameQueue& queue, int32_t first) {
  if (queue.head == nullptr || queue.current != nullptr) return {};
  const int32_t last = SequenceAfter(first, -1);
  if (SequenceDistance(last, PassedSoFar(queue)) <= 0) return {};
  return PassTo(queue, last);
}

PassedFrames PickFirstFrame(FrameQueue& queue) {
  PassedFrames passed;
  if (queue.head == nullptr) return passed;
  queue.current = queue.head;
  // A stream the bound or the first limits already passed into passes on to its head.
  if (queue.started) passed = PassTo(queue, SequenceAfter(queue.head->sequence, -1));
  queue.settled = SequenceAfter(queue.head->sequence, -1);
  queue.started = true;
  return passed;
}

bool SettleCurrent(FrameQueue& queue, PassedFrames& passed) {
  const FrameRecord& current = *queue.current;
  if (SequenceDistance(current.sequence, queue.settled) <= 0) return false;
  EndGap(queue, current, passed);
  queue.settled = current.sequence;
  queue.starvedCycles = 0;
  return true;
}

PassedFrames GiveUpAfterCurrent(FrameQueue& queue, int32_t count) {
  const FrameRecord* last = queue.current;
  for (int32_t i = 0; i < count && last->next != nullptr; ++i) last = last->next;
  if (last == queue.current) return {};
  // The jump takes the stream to the host: no wait is owed any more.
  queue.starvedCycles = 0;
  return PassTo(queue, last->sequence);
}

PassedFrames PassNextSequence(FrameQueue& queue) {
  return PassTo(queue, SequenceAfter(queue.settled, 1));
}

AdvanceResult AdvanceCurrent(FrameQueue& queue, PassedFrames& passed) {
  FrameRecord* next = queue.current->next;
  if (next == nullptr) {
    // Capped far beyond any gap the sequence rule lets through, so months of starvation never
    // overflow it.
    if (queue.starvedCycles < 4 * kMaxQueuedFrames) ++queue.starvedCycles;
    return AdvanceResult::kStarved;
  }
  int32_t gap = SequenceDistance(next->sequence, queue.settled) - 1;
  // The cycles spent waiting were the missing frames' cycles: those frames are passed at once.
  const int32_t waited = gap < queue.starvedCycles ? gap : queue.starvedCycles;
  if (waited > 0) {
    passed.Add(PassTo(queue, SequenceAfter(queue.settled, waited)));
    queue.starvedCycles -= waited;
    gap -= waited;
  }
  if (gap <= 0) {
    queue.current = next;
    return AdvanceResult::kMoved;
  }
  // The missing frame's cycle passes on the frame before it: a lost frame costs its cycle.
  passed.Add(PassTo(queue, SequenceAfter(queue.settled, 1)));
  return AdvanceResult::kPassedLost;
}

void FreeConsumedFrames(FrameQueue& queue) {
  if (queue.current == nullptr) return;
  while (queue.head != queue.current) {
    FrameRecord* consumed = queue.head;
    queue.head = consumed->next;
    Unindex(queue, consumed);
    HostFree(consumed);
    --queue.count;
  }
}

}  // namespace velmorant
