#include "motion/BufferLevel.h"

namespace velmorant {

namespace {

// The streak saturates just past the limit: the action repeats all the same, and a stream that
// stays out of band for weeks never overflows the count.
void Lengthen(int32_t& streak) {
  if (streak <= kBufferStreakLimit) ++streak;
}

// The most frames a message may find held while in band on the long side. For messages of 10
// frames or more it is the frame count less the margin; for shorter ones the margin itself, or a
// steady stream of a few frames per message, which always finds one or two held, would count as
// long for ever.
int32_t LongEdge(int32_t framesInMessage) {
  const int32_t edge = framesInMessage - kLongBufferMargin;
  return edge > kLongBufferMargin ? edge : kLongBufferMargin;
}

}  // namespace

BufferAction EvaluateBufferLevel(int32_t framesInMessage, int32_t queueLengthBeforeInsert,
                                 int32_t& shortBufferStreak, int32_t& longBufferStreak) {
  // Intended: the message's frame count less the frames it found held, the frame just applied
  // among them.
  const int32_t surplus = static_cast<int32_t>(static_cast<uint32_t>(framesInMessage) -
                                               static_cast<uint32_t>(queueLengthBeforeInsert));
  if (surplus > kShortBufferMargin) {
    longBufferStreak = 0;
    Lengthen(shortBufferStreak);
    return shortBufferStreak > kBufferStreakLimit ? BufferAction::kHold : BufferAction::kNone;
  }
  if (queueLengthBeforeInsert > LongEdge(framesInMessage)) {
    shortBufferStreak = 0;
    Lengthen(longBufferStreak);
    return longBufferStreak > kBufferStreakLimit ? BufferAction::kSkip : BufferAction::kNone;
  }
  shortBufferStreak = 0;
  longBufferStreak = 0;
  return BufferAction::kNone;
}

int32_t StaleBacklog(int32_t framesInMessage, int32_t queueLengthBeforeInsert, bool inBurst) {
  const int32_t twice = 2 * framesInMessage;
  // A burst that lands over several cycles ends, by chance, anywhere below the allowance; its tail
  // would then wait a second for the gentle skip.
  const int32_t allowance =
      inBurst ? 0 : (twice > kMinBacklogAllowance ? twice : kMinBacklogAllowance);
  const int64_t excess = static_cast<int64_t>(queueLengthBeforeInsert) - LongEdge(framesInMessage);
  return excess > allowance ? static_cast<int32_t>(excess) : 0;
}

}  // namespace velmorant
