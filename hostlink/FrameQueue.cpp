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
  while (*slot != nullptr && (*slot)->sequence < first) {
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

bool BreaksSequence(int32_t sequence, int32_t lastSequence, int32_t frameCount) {
  // Intended: a repeat or any step back flushes, the signed wrap after 2147483647 included.
  if (sequence <= lastSequence) return true;
  // The leap in 32-bit wrap-around arithmetic, compared by magnitude as a real number.
  const int32_t leap =
      static_cast<int32_t>(static_cast<uint32_t>(sequence) - static_cast<uint32_t>(lastSequence));
  const int64_t magnitude = leap < 0 ? -static_cast<int64_t>(leap) : leap;
  // Intended: the leap is bounded by this message's frame count, not the previous one's; a message
  // of 0 frames always flushes.
  return magnitude > frameCount;
}

}  // namespace velmorant
