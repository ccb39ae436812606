#include "motion/BufferLevel.h"

namespace velmorant {

namespace {

// The streak saturates just past the limit: the action repeats all the same, and a stream that
// stays out of band for weeks never overflows the count.
void Lengthen(int32_t& streak) {
  if (streak <= kBufferStreakLimit) ++streak;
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
  if (surplus < kLongBufferMargin) {
    shortBufferStreak = 0;
    Lengthen(longBufferStreak);
    return longBufferStreak > kBufferStreakLimit ? BufferAction::kSkip : BufferAction::kNone;
  }
  shortBufferStreak = 0;
  longBufferStreak = 0;
  return BufferAction::kNone;
}

}  // namespace velmorant
