#include "hostlink/FrameQueue.h"

#include "host/Memory.h"

namespace velmorant {

namespace {

// Drops the oldest frames that are not current until at most kMaxQueuedFrames are held.
int32_t TrimToBound(FrameQueue& queue) {
  int32_t dropped = 0;
  while (queue.count > kMaxQueuedFrames) {
    FrameRecord** oldest = &queue.head;
    if (*oldest == queue.current) oldest = &queue.current->next;
    FrameRecord* gone = *oldest;
    *oldest = gone->next;
    HostFree(gone);
    --queue.count;
    ++dropped;
  }
  return dropped;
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

void ClearFrameQueue(FrameQueue& queue) {
  FreeFrameChain(queue.head);
  queue.head = nullptr;
  queue.current = nullptr;
  queue.count = 0;
}

int32_t MergeFrames(FrameQueue& queue, FrameRecord* chain) {
  const int32_t chainLength = ChainLength(chain);
  if (queue.head == nullptr) {
    queue.head = chain;
    queue.count = chainLength;
    return TrimToBound(queue);
  }

  // The sequence number, not the pointer, carries `current` across the merge: its frame may be
  // replaced.
  const bool hadCurrent = queue.current != nullptr;
  const int32_t currentSequence = hadCurrent ? queue.current->sequence : 0;

  const int32_t first = chain->sequence;
  FrameRecord** slot = &queue.head;
  int32_t kept = 0;
  while (*slot != nullptr && SequenceDistance((*slot)->sequence, first) < 0) {
    slot = &(*slot)->next;
    ++kept;
  }
  // Intended: held frames beyond the new chain's end go too; the newest message decides what
  // follows.
  FreeFrameChain(*slot);
  *slot = chain;
  queue.count = kept + chainLength;

  if (hadCurrent) {
    queue.current = nullptr;
    for (FrameRecord* frame = queue.head; frame != nullptr; frame = frame->next) {
      if (frame->sequence == currentSequence) {
        queue.current = frame;
        break;
      }
    }
  }
  return TrimToBound(queue);
}

void FreeConsumedFrames(FrameQueue& queue) {
  if (queue.current == nullptr) return;
  while (queue.head != queue.current) {
    FrameRecord* consumed = queue.head;
    queue.head = consumed->next;
    HostFree(consumed);
    --queue.count;
  }
}

SequenceVerdict JudgeSequence(int32_t sequence, int32_t frameCount, int32_t lastSequence,
                              int32_t receivedEnd) {
  // Intended: a message of 0 frames empties the queue, as a host's way to stop the stream.
  if (frameCount == 0) return SequenceVerdict::kRestart;
  const int32_t sinceNewest = SequenceDistance(sequence, lastSequence);
  if (sinceNewest > 0) {
    // Frames lost in the network leave a gap that the cycle steps over; only a leap no queue
    // could bridge is a new stream.
    return SequenceDistance(sequence, receivedEnd) > kRestartDistance ? SequenceVerdict::kRestart
                                                                      : SequenceVerdict::kNewer;
  }
  const int64_t back = -static_cast<int64_t>(sinceNewest);
  return back > kRestartDistance ? SequenceVerdict::kRestart : SequenceVerdict::kOlder;
}

int32_t FillGaps(FrameQueue& queue, FrameRecord* chain, int32_t& droppedAtBound) {
  // Frames up to the current one have been applied: a late frame goes in only after it.
  const bool hasCurrent = queue.current != nullptr;
  const int32_t currentSequence = hasCurrent ? queue.current->sequence : 0;
  FrameRecord** slot = hasCurrent ? &queue.current->next : &queue.head;
  int32_t kept = 0;
  while (chain != nullptr) {
    FrameRecord* frame = chain;
    chain = chain->next;
    if (hasCurrent && SequenceDistance(frame->sequence, currentSequence) <= 0) {
      HostFree(frame);
      continue;
    }
    // The chain ascends, so the search goes on from where the previous frame went in.
    while (*slot != nullptr && SequenceDistance((*slot)->sequence, frame->sequence) < 0) {
      slot = &(*slot)->next;
    }
    if (*slot != nullptr && (*slot)->sequence == frame->sequence) {
      HostFree(frame);
      continue;
    }
    frame->next = *slot;
    *slot = frame;
    slot = &frame->next;
    ++queue.count;
    ++kept;
  }
  droppedAtBound = TrimToBound(queue);
  return kept;
}

int32_t DropFramesBefore(FrameQueue& queue, int32_t first) {
  int32_t dropped = 0;
  FrameRecord** slot = &queue.head;
  while (*slot != nullptr && SequenceDistance((*slot)->sequence, first) < 0) {
    if (*slot == queue.current) {
      slot = &(*slot)->next;
      continue;
    }
    FrameRecord* gone = *slot;
    *slot = gone->next;
    HostFree(gone);
    --queue.count;
    ++dropped;
  }
  return dropped;
}

int32_t DropFramesAfterCurrent(FrameQueue& queue, int32_t count) {
  if (queue.current == nullptr) return 0;
  int32_t dropped = 0;
  while (dropped < count && queue.current->next != nullptr) {
    FrameRecord* gone = queue.current->next;
    queue.current->next = gone->next;
    HostFree(gone);
    --queue.count;
    ++dropped;
  }
  return dropped;
}

}  // namespace velmorant
